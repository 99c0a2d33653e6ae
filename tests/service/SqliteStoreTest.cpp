#include "tools/service/SqliteStore.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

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

  Login login(const std::string& token, const std::string& email, std::int64_t expires) {
    Login l;
    l.queryToken = token;
    l.email = email;
    l.codeDigest = "digest-" + token;
    l.expires = expires;
    return l;
  }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(SqliteStoreTest, MigratesOnceAndKeepsRowsAcrossReopening) {
  {
    SqliteStore store(path);
    EXPECT_EQ(store.schemaVersion(), 4);
    store.ensureAccount("a@example.org", "serial-a", 100);
  }
  SqliteStore again(path);
  EXPECT_EQ(again.schemaVersion(), 4);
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

TEST_F(SqliteStoreTest, EnsureAccountKeepsTheFirstSerialOfAnEmail) {
  SqliteStore store(path);
  EXPECT_EQ(store.ensureAccount("a@example.org", "first", 1).serialNumber, "first");
  EXPECT_EQ(store.ensureAccount("a@example.org", "second", 2).serialNumber, "first");
  EXPECT_FALSE(store.findAccountBySerial("second"));
}

TEST_F(SqliteStoreTest, LatestOpenLoginSkipsExpiredAndConsumedOnes) {
  SqliteStore store(path);
  store.insertLogin(login("old", "a@example.org", 1000));
  store.insertLogin(login("new", "a@example.org", 1000));
  store.insertLogin(login("gone", "a@example.org", 10));
  EXPECT_EQ(store.latestOpenLogin("a@example.org", 50)->queryToken, "new");
  store.markLoginVerified("new");
  EXPECT_TRUE(store.consumeLogin("new"));
  EXPECT_EQ(store.latestOpenLogin("a@example.org", 50)->queryToken, "old");
  EXPECT_FALSE(store.latestOpenLogin("a@example.org", 2000));
}

TEST_F(SqliteStoreTest, OnlyOneOfManyConcurrentCallersConsumesALogin) {
  SqliteStore store(path);
  store.insertLogin(login("t", "a@example.org", 1000));
  EXPECT_FALSE(store.consumeLogin("t"));  // not verified yet
  store.markLoginVerified("t");
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (store.consumeLogin("t")) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(SqliteStoreTest, ABindingIsTakenOnceAndNotAfterItExpired) {
  SqliteStore store(path);
  store.insertBinding({"n1", "serial", "device", 100});
  store.insertBinding({"n2", "serial", "device", 100});
  auto taken = store.takeBinding("n1", 50);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->deviceId, "device");
  EXPECT_FALSE(store.takeBinding("n1", 50));
  EXPECT_FALSE(store.takeBinding("n2", 100));
  EXPECT_FALSE(store.takeBinding("n2", 50));  // an expired take still removes it
}

TEST_F(SqliteStoreTest, ADeviceOfOneAccountIsNotReplacedByAnotherAccountNamingIt) {
  SqliteStore store(path);
  store.ensureAccount("a@example.org", "sa", 1);
  store.ensureAccount("b@example.org", "sb", 1);
  store.upsertDevice({"d", "sa", "key-1", 1});
  store.upsertDevice({"d", "sb", "key-2", 2});
  EXPECT_EQ(store.findDevice("d", "sa")->publicKey, "key-1");
  EXPECT_EQ(store.findDevice("d", "sb")->publicKey, "key-2");
  store.upsertDevice({"d", "sa", "key-3", 3});  // the same account binding again takes the new key
  EXPECT_EQ(store.findDevice("d", "sa")->publicKey, "key-3");
  EXPECT_FALSE(store.findDevice("d", "sc"));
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
  EXPECT_EQ(store.schemaVersion(), 4);
  EXPECT_EQ(store.findDevice("d", "sa")->publicKey, "key-1");
}

TEST_F(SqliteStoreTest, FailedAttemptsCountAndPurgeDropsExpiredRows) {
  SqliteStore store(path);
  store.insertLogin(login("t", "a@example.org", 100));
  store.recordFailedAttempt("t");
  store.recordFailedAttempt("t");
  EXPECT_EQ(store.findLogin("t")->attempts, 2);
  store.purgeExpired(100);
  EXPECT_FALSE(store.findLogin("t"));
}

}  // namespace
}  // namespace qvn::service
