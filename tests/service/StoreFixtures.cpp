/*
 * Gives each store test an empty database that several store instances can open. makeBackend picks
 * the backend by name, its constructor wipes what earlier tests left, and each open() then adds an
 * instance on the same file or URL. Wiping happens only on construction, so a second open() sees
 * the first one's data.
 */
#include "tests/service/StoreFixtures.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tools/service/PgConnection.hpp"
#include "tools/service/PostgresStore.hpp"
#include "tools/service/SqliteStore.hpp"

namespace qvn::service::testing {

namespace {

class SqliteBackend final : public StoreBackend {
 public:
  explicit SqliteBackend(const std::string& testName)
      : dir_(std::filesystem::temp_directory_path() / ("qvn-store-" + std::to_string(::getpid()) + "-" + testName)) {
    // A crashed run may have left this directory behind, and process ids get reused.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~SqliteBackend() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<Store> open() override { return std::make_unique<SqliteStore>((dir_ / "service.sqlite3").string()); }

 private:
  std::filesystem::path dir_;
};

class PostgresBackend final : public StoreBackend {
 public:
  explicit PostgresBackend(std::string url) : url_(std::move(url)) {
    PgConnection(url_).script("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
  }
  std::unique_ptr<Store> open() override { return std::make_unique<PostgresStore>(url_, 8); }

 private:
  std::string url_;
};

}  // namespace

std::unique_ptr<StoreBackend> makeBackend(const std::string& name, const std::string& testName) {
  // Any other name falls through to PostgreSQL.
  if (name == "sqlite") return std::make_unique<SqliteBackend>(testName);
  const char* url = std::getenv("QVN_TEST_DATABASE");
  if (!url || !*url) throw std::runtime_error("QVN_TEST_DATABASE is not set (run through tests/support/pgcluster.py)");
  return std::make_unique<PostgresBackend>(url);
}

}  // namespace qvn::service::testing
