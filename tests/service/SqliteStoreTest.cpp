#include "tools/service/SqliteStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qvn::service {
namespace {

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qvn-store-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "service.sqlite3").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(SqliteStoreTest, MigratesOnceAndKeepsRowsAcrossReopening) {
  {
    SqliteStore store(path);
    EXPECT_EQ(store.schemaVersion(), 5);
    store.ensureAccount("a@example.org", "serial-a", 100);
  }
  SqliteStore again(path);
  EXPECT_EQ(again.schemaVersion(), 5);
  auto account = again.findAccountByEmail("a@example.org");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->serialNumber, "serial-a");
}

TEST_F(SqliteStoreTest, RefusesASchemaNewerThanItKnows) {
  { SqliteStore store(path); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_THROW(SqliteStore{path}, std::runtime_error);
}

TEST_F(SqliteStoreTest, TheDeviceMigrationKeepsDevicesOfTheEarlierSchema) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The schema as version 2 left it, with one device.
    const char* sql =
        "CREATE TABLE accounts (serial_number TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created INTEGER NOT NULL);"
        "CREATE TABLE logins (query_token TEXT PRIMARY KEY, email TEXT NOT NULL, code_digest TEXT NOT NULL,"
        " expires INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, verified INTEGER NOT NULL DEFAULT 0,"
        " consumed INTEGER NOT NULL DEFAULT 0, window_session TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL);"
        "CREATE TABLE bindings (nonce TEXT PRIMARY KEY, serial_number TEXT NOT NULL, device_id TEXT NOT NULL,"
        " expires INTEGER NOT NULL);"
        "CREATE TABLE devices (device_id TEXT PRIMARY KEY, serial_number TEXT NOT NULL REFERENCES"
        " accounts(serial_number), public_key TEXT NOT NULL, last_seen INTEGER NOT NULL);"
        "INSERT INTO accounts VALUES ('sa', 'a@example.org', 1);"
        "INSERT INTO devices VALUES ('d', 'sa', 'key-1', 1);"
        "PRAGMA user_version=2;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  SqliteStore store(path);
  EXPECT_EQ(store.schemaVersion(), 5);
  EXPECT_EQ(store.findDevice("d", "sa")->publicKey, "key-1");
}

// A single-machine service always kept its keys as files of the data directory: they stay there.
TEST_F(SqliteStoreTest, SecretsAreTheKeyFilesBesideTheDatabase) {
  {
    std::ofstream existing(dir / "endorsement.key");
    existing << "kept-from-before\n";
  }
  SqliteStore store(path);
  EXPECT_EQ(store.ensureSecret("endorsement", "new"), "kept-from-before");
  store.ensureSecret("server", "s1");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  store.replaceSecret("server", "s2");
  std::ifstream in(dir / "server.key");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "s2");
  ASSERT_EQ(::stat((dir / "server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qvn::service
