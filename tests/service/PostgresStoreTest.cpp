// What only the PostgreSQL store has to get right: migrations by instances starting together, a
// schema newer than the program, and connections the server closed.
#include "tools/service/PostgresStore.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/service/PgConnection.hpp"

namespace qvn::service {
namespace {

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* value = std::getenv("QVN_TEST_DATABASE");
    ASSERT_TRUE(value && *value) << "QVN_TEST_DATABASE is not set (run through tests/support/pgcluster.py)";
    url = value;
    PgConnection(url).script("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
  }
  std::string url;
};

TEST_F(PostgresStoreTest, InstancesStartingTogetherMigrateOnceAndAllSucceed) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      try {
        PostgresStore store(url, 2);
        if (store.schemaVersion() != 3) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = PgConnection(url).run("SELECT count(*) FROM schema_version");
  EXPECT_EQ(rows.integer(0, 0), 1);
}

TEST_F(PostgresStoreTest, KeepsRowsAcrossReopeningAndRefusesANewerSchema) {
  {
    PostgresStore store(url, 1);
    store.ensureAccount("a@example.org", "serial-a", 100);
  }
  {
    PostgresStore again(url, 1);
    EXPECT_EQ(again.findAccountByEmail("a@example.org")->serialNumber, "serial-a");
  }
  PgConnection(url).script("UPDATE schema_version SET version = 99");
  try {
    PostgresStore newer(url, 1);
    FAIL() << "opened a schema newer than the program";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("newer than this program"), std::string::npos) << e.what();
  }
}

TEST_F(PostgresStoreTest, ValuesTravelAsParametersNotAsSql) {
  PostgresStore store(url, 1);
  const std::string hostile = "x'); DROP TABLE accounts; --";
  store.ensureAccount(hostile, "s'1", 1);
  EXPECT_EQ(store.findAccountByEmail(hostile)->serialNumber, "s'1");
  EXPECT_EQ(store.findAccountBySerial("s'1")->email, hostile);
}

TEST_F(PostgresStoreTest, AConnectionTheServerClosedIsOpenedAgain) {
  PostgresStore store(url, 1);  // one connection, so the next statement must reuse the terminated one
  store.ensureAccount("a@example.org", "sa", 1);
  PgConnection admin(url);
  auto killed = admin.run(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_GE(killed.integer(0, 0), 1);
  // Outside a transaction the statement is sent again on a new connection: the caller sees no error.
  EXPECT_EQ(store.findAccountByEmail("a@example.org")->serialNumber, "sa");
  store.purgeExpired(0);  // a transaction on the revived connection
  EXPECT_TRUE(store.findAccountBySerial("sa"));
}

TEST_F(PostgresStoreTest, AWrongAddressFailsAtStartWithTheServersReason) {
  std::string wrong = url;
  wrong.replace(wrong.find("/qvn_test"), 9, "/no_such_db");
  try {
    PostgresStore store(wrong, 1);
    FAIL() << "connected to a database that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_db"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qvn::service
