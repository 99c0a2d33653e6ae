#include "tools/service/SqliteStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qvn::service {
namespace {

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's files.
    dir = std::filesystem::temp_directory_path() / ("qvn-store-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a directory of the same name, and its rows would upset the
    // expectations.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "service.sqlite3").string();
  }
  // Stores are locals of the test bodies, so they are destroyed before their directory is removed.
  void TearDown() override { std::filesystem::remove_all(dir); }

  Upload upload(const std::string& uid, const std::string& serial, std::int64_t size, std::int64_t expires) {
    Upload u;
    u.uid = uid;
    u.itemId = "0." + uid;
    u.serialNumber = serial;
    u.retention = "6 hours";
    u.fileName = uid + ".bin";
    u.fileSize = size;
    u.chunkSize = 1 << 20;
    u.totalChunks = (size + u.chunkSize - 1) / u.chunkSize;
    u.mode = "push";
    u.contextNonce = "nonce-" + uid;
    u.created = 1000;
    u.expires = expires;
    return u;
  }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(SqliteStoreTest, MigratesOnceAndKeepsRowsAcrossReopening) {
  {
    SqliteStore store(path);
    EXPECT_EQ(store.schemaVersion(), 6);
    store.ensureAccount("a@example.org", "serial-a", 100);
  }
  SqliteStore again(path);
  EXPECT_EQ(again.schemaVersion(), 6);
  auto account = again.findAccountByEmail("a@example.org");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->serialNumber, "serial-a");
}

TEST_F(SqliteStoreTest, RefusesASchemaNewerThanItKnows) {
  { SqliteStore store(path); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // 99 is above the store's own version 3, so the constructor must throw instead of opening the
  // file.
  sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // The braces matter: SqliteStore(path) as a statement would declare a new variable called path.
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
  EXPECT_EQ(store.schemaVersion(), 6);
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

TEST_F(SqliteStoreTest, ConcurrentReservationsNeverTakeMoreThanTheQuota) {
  SqliteStore store(path);
  std::atomic<int> reserved{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      Reservation r = store.reserveUpload(upload("up" + std::to_string(i), "acct", 100, 5000), 1000, 2000);
      (r == Reservation::Reserved ? reserved : refused)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reserved.load(), 10);
  EXPECT_EQ(refused.load(), 6);
  EXPECT_EQ(store.accountUsage("acct", 2000), 1000);
  EXPECT_EQ(store.accountUsage("other", 2000), 0);
}

TEST_F(SqliteStoreTest, UsageLeavesOutFailedAndExpiredUploadsAndIdsAreUnique) {
  SqliteStore store(path);
  ASSERT_EQ(store.reserveUpload(upload("a", "acct", 400, 5000), 1000, 2000), Reservation::Reserved);
  ASSERT_EQ(store.reserveUpload(upload("b", "acct", 400, 2500), 1000, 2000), Reservation::Reserved);
  EXPECT_EQ(store.reserveUpload(upload("c", "acct", 400, 5000), 1000, 2000), Reservation::QuotaExceeded);
  EXPECT_EQ(store.reserveUpload(upload("a", "other", 1, 5000), 1000, 2000), Reservation::Duplicate);
  Upload sameItem = upload("d", "other", 1, 5000);
  sameItem.itemId = "0.a";
  EXPECT_EQ(store.reserveUpload(sameItem, 1000, 2000), Reservation::Duplicate);
  EXPECT_TRUE(store.markFailed("a", "broken"));
  EXPECT_EQ(store.accountUsage("acct", 2000), 400);
  EXPECT_EQ(store.accountUsage("acct", 2500), 0);  // b expired
  EXPECT_EQ(store.reserveUpload(upload("c", "acct", 1000, 5000), 1000, 2500), Reservation::Reserved);
}

TEST_F(SqliteStoreTest, AnUploadMovesOpenEndedReadyAndAFailedOneStaysFailed) {
  SqliteStore store(path);
  store.reserveUpload(upload("a", "acct", 10, 5000), 1000, 2000);
  store.reserveUpload(upload("b", "acct", 10, 5000), 1000, 2000);
  EXPECT_FALSE(store.markReady("a"));  // not ended yet
  EXPECT_TRUE(store.commitUpload("a", R"({"tags":[]})"));
  EXPECT_TRUE(store.endUpload("a", 9000));
  EXPECT_TRUE(store.endUpload("a", 9999));  // again: still ended, expiry kept
  EXPECT_EQ(store.findUpload("a")->expires, 9000);
  EXPECT_TRUE(store.markReady("a"));
  EXPECT_FALSE(store.markFailed("a", "late"));
  EXPECT_FALSE(store.commitUpload("a", "{}"));
  auto a = store.findUpload("a");
  EXPECT_EQ(a->state, "ready");
  EXPECT_EQ(a->e2eeData, R"({"tags":[]})");
  EXPECT_EQ(store.findItem("0.a")->uid, "a");

  EXPECT_TRUE(store.markFailed("b", "chunk 2 is missing"));
  EXPECT_FALSE(store.endUpload("b", 9000));
  EXPECT_FALSE(store.markReady("b"));
  EXPECT_EQ(store.findUpload("b")->message, "chunk 2 is missing");
  EXPECT_FALSE(store.endUpload("nobody", 9000));
}

TEST_F(SqliteStoreTest, ChunksAreReplacedListedInOrderAndGoWithTheirUpload) {
  SqliteStore store(path);
  store.reserveUpload(upload("a", "acct", 3 << 20, 5000), 1 << 30, 2000);
  store.recordChunk("a", {3, 10, 33});
  store.recordChunk("a", {1, 10, 11});
  store.recordChunk("a", {1, 12, 4000000000u});  // sent again
  auto chunks = store.listChunks("a");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].index, 1);
  EXPECT_EQ(chunks[0].size, 12);
  EXPECT_EQ(chunks[0].checksum, 4000000000u);
  EXPECT_EQ(chunks[1].index, 3);
  store.deleteUpload("a");
  EXPECT_FALSE(store.findUpload("a"));
  EXPECT_TRUE(store.listChunks("a").empty());
}

TEST_F(SqliteStoreTest, DownloadsCountOnlyForReadyItemsAndExpiredUploadsAreListed) {
  SqliteStore store(path);
  store.reserveUpload(upload("a", "acct", 10, 3000), 1000, 2000);
  store.reserveUpload(upload("b", "acct", 10, 4000), 1000, 2000);
  EXPECT_EQ(store.countDownload("0.a"), 0);
  store.endUpload("a", 3000);
  store.markReady("a");
  EXPECT_EQ(store.countDownload("0.a"), 1);
  EXPECT_EQ(store.countDownload("0.a"), 2);
  EXPECT_EQ(store.findItem("0.a")->downloads, 2);
  EXPECT_TRUE(store.expiredUploads(2999).empty());
  auto expired = store.expiredUploads(3000);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].uid, "a");
  EXPECT_EQ(store.expiredUploads(5000).size(), 2u);
}

}  // namespace
}  // namespace qvn::service
