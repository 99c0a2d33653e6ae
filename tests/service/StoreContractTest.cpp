// What every Store must do, run against each backend this binary was built for (QVN_STORE_BACKEND).
// "Another instance" is a second store object on the same database, as a second service process has.
#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/StoreFixtures.hpp"

namespace qvn::service {
namespace {

// Runs once per test and backend name. SetUp opens two stores on one database, so a test that
// writes through one and reads through the other passes only if the state lives in the database
// and not in the instance's memory.
class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // For a parameterized test this name ends in a slash and the parameter, such as "X/sqlite".
    // The SQLite backend puts it into a directory name, where a slash would start a nested
    // directory, so it becomes "X_sqlite".
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    backend = testing::makeBackend(GetParam(), name);
    store = backend->open();
    other = backend->open();
  }

  // Builds an unverified login that has not been consumed. The digest is derived from the token,
  // so a read-back can be checked without keeping the original object.
  static Login login(const std::string& token, const std::string& email, std::int64_t expires,
                     const std::string& window = "") {
    Login l;
    l.queryToken = token;
    l.email = email;
    l.codeDigest = "digest-" + token;
    l.expires = expires;
    l.windowSession = window;
    return l;
  }

  // Declared before the stores because members are destroyed in reverse order: both stores go
  // first, and only then does the SQLite backend delete the directory their database file is in.
  std::unique_ptr<testing::StoreBackend> backend;
  std::unique_ptr<Store> store;
  std::unique_ptr<Store> other;
};

TEST_P(StoreContract, EnsureAccountKeepsTheFirstSerialOfAnEmail) {
  EXPECT_EQ(store->ensureAccount("a@example.org", "first", 1).serialNumber, "first");
  // The second call gets the stored account back. Its proposed serial is dropped and the creation
  // time stays 1, as the lookups below confirm.
  EXPECT_EQ(other->ensureAccount("a@example.org", "second", 2).serialNumber, "first");
  EXPECT_FALSE(store->findAccountBySerial("second"));
  EXPECT_EQ(other->findAccountBySerial("first")->email, "a@example.org");
  EXPECT_EQ(store->findAccountByEmail("a@example.org")->created, 1);
}

TEST_P(StoreContract, LatestOpenLoginSkipsExpiredAndConsumedOnes) {
  // "old" and "new" expire at the same time, so only insertion order can choose between them.
  // "gone" is inserted last but has expired by time 50, so it must not win by being the newest.
  store->insertLogin(login("old", "a@example.org", 1000));
  other->insertLogin(login("new", "a@example.org", 1000));
  store->insertLogin(login("gone", "a@example.org", 10));
  EXPECT_EQ(store->latestOpenLogin("a@example.org", 50)->queryToken, "new");
  // Verification comes first because consumeLogin refuses a login that is not verified. Once "new"
  // is consumed, the query falls back to "old".
  store->markLoginVerified("new");
  EXPECT_TRUE(other->consumeLogin("new"));
  EXPECT_EQ(store->latestOpenLogin("a@example.org", 50)->queryToken, "old");
  EXPECT_FALSE(store->latestOpenLogin("a@example.org", 2000));
  EXPECT_EQ(store->countLiveLogins("a@example.org", 50), 2);  // consumed ones still count against floods
  // At time 5 "gone" (expiry 10) is still live as well, so the count is 3 where time 50 gave 2.
  EXPECT_EQ(store->countLiveLogins("a@example.org", 5), 3);
  EXPECT_EQ(store->countLiveLogins("b@example.org", 5), 0);
}

TEST_P(StoreContract, ALoginReadsBackAsWrittenAndCountsItsAttempts) {
  store->insertLogin(login("t", "a@example.org", 100, "w1"));
  // The two failures arrive through different instances and must add up to 2, so the counter has
  // to be raised in the database and not from a remembered value.
  store->recordFailedAttempt("t");
  other->recordFailedAttempt("t");
  auto read = other->findLogin("t");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->email, "a@example.org");
  EXPECT_EQ(read->codeDigest, "digest-t");
  EXPECT_EQ(read->expires, 100);
  EXPECT_EQ(read->attempts, 2);
  EXPECT_EQ(read->windowSession, "w1");
  EXPECT_FALSE(read->verified);
  EXPECT_FALSE(read->consumed);
  EXPECT_FALSE(store->findLogin("u"));
}

TEST_P(StoreContract, OnlyOneOfManyConcurrentCallersOnTwoInstancesConsumesALogin) {
  store->insertLogin(login("t", "a@example.org", 1000));
  // The refused call must leave the login unconsumed, or none of the threads below could win.
  EXPECT_FALSE(store->consumeLogin("t"));  // not verified yet
  other->markLoginVerified("t");
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Odd threads use one instance and even threads the other. Checking and setting the consumed
      // flag has to be one atomic step in the database; a lock inside one store object would still
      // allow a winner per instance.
      if ((i % 2 ? *store : *other).consumeLogin("t")) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(store->findLogin("t")->consumed);
}

TEST_P(StoreContract, TheWindowPollFindsOnlyAVerifiedOpenLoginOfItsWindow) {
  // Two windows with a login each, both verified later, so a poll that ignored the window could
  // return the wrong account's login.
  store->insertLogin(login("a", "a@example.org", 100, "w1"));
  store->insertLogin(login("b", "b@example.org", 100, "w2"));
  EXPECT_FALSE(other->findVerifiedLoginForWindow("w1", 50));  // not verified
  store->markLoginVerified("a");
  store->markLoginVerified("b");
  EXPECT_EQ(other->findVerifiedLoginForWindow("w1", 50)->queryToken, "a");
  // The expiry instant itself counts as expired: with expiry 100 the login is found at 50 but no
  // longer at 100.
  EXPECT_FALSE(other->findVerifiedLoginForWindow("w1", 100));  // expired
  EXPECT_FALSE(other->findVerifiedLoginForWindow("", 50));
  EXPECT_TRUE(store->consumeLogin("a"));
  // Consuming the login also ends the poll for w1, while w2's login is unaffected.
  EXPECT_FALSE(other->findVerifiedLoginForWindow("w1", 50));
  EXPECT_EQ(other->findVerifiedLoginForWindow("w2", 50)->email, "b@example.org");
}

TEST_P(StoreContract, ABindingIsTakenOnceAndNotAfterItExpired) {
  store->insertBinding({"n1", "serial", "device", 100});
  store->insertBinding({"n2", "serial", "device", 100});
  auto taken = other->takeBinding("n1", 50);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->deviceId, "device");
  EXPECT_EQ(taken->serialNumber, "serial");
  EXPECT_FALSE(store->takeBinding("n1", 50));
  // Time 100 equals the expiry, so the take yields nothing. The next call goes back to time 50,
  // when the binding would still be valid, so its failure shows that the row is gone.
  EXPECT_FALSE(store->takeBinding("n2", 100));
  EXPECT_FALSE(store->takeBinding("n2", 50));  // an expired take still removes it
}

TEST_P(StoreContract, OneBindingTakenConcurrentlyThroughTwoInstancesGoesToOneCaller) {
  store->insertBinding({"n", "serial", "device", 100});
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Finding and removing the binding must be one step. With a separate read and delete, two
      // callers could both read it before either removed it.
      if ((i % 2 ? *store : *other).takeBinding("n", 50)) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_P(StoreContract, ADeviceOfOneAccountIsNotReplacedByAnotherAccountNamingIt) {
  store->ensureAccount("a@example.org", "sa", 1);
  store->ensureAccount("b@example.org", "sb", 1);
  // Devices are identified by id and serial together. The same id "d" under "sa" and "sb" gives
  // two independent rows, and an upsert replaces only the row where both match.
  store->upsertDevice({"d", "sa", "key-1", 1});
  other->upsertDevice({"d", "sb", "key-2", 2});
  EXPECT_EQ(other->findDevice("d", "sa")->publicKey, "key-1");
  EXPECT_EQ(store->findDevice("d", "sb")->publicKey, "key-2");
  other->upsertDevice({"d", "sa", "key-3", 3});  // the same account binding again takes the new key
  auto device = store->findDevice("d", "sa");
  EXPECT_EQ(device->publicKey, "key-3");
  EXPECT_EQ(device->lastSeen, 3);
  EXPECT_FALSE(store->findDevice("d", "sc"));
}

TEST_P(StoreContract, PurgeDropsOnlyExpiredLoginsAndBindings) {
  store->insertLogin(login("t", "a@example.org", 100));
  store->insertLogin(login("u", "a@example.org", 101));
  store->insertBinding({"n1", "s", "d", 100});
  store->insertBinding({"n2", "s", "d", 101});
  // Purging at 100 removes what expires at 100 and keeps what expires at 101, the same boundary
  // the lookups use.
  other->purgeExpired(100);
  EXPECT_FALSE(store->findLogin("t"));
  EXPECT_TRUE(store->findLogin("u"));
  // Taken at time 0, when neither binding would count as expired, so a missing n1 can only be the
  // work of the purge.
  EXPECT_FALSE(store->takeBinding("n1", 0));
  EXPECT_TRUE(store->takeBinding("n2", 0));
}

TEST_P(StoreContract, ASecretIsStoredOnceAndEveryInstanceGetsThatOne) {
  EXPECT_FALSE(store->findSecret("endorsement"));
  // Each thread writes only its own element and the vector is read after the joins, so no lock is
  // needed.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [&, i] { seen[i] = (i % 2 ? *store : *other).ensureSecret("endorsement", "candidate-" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  // rfind with position 0 is a prefix test: the agreed value must be one of the proposals, not an
  // empty or invented one.
  EXPECT_EQ(distinct.begin()->rfind("candidate-", 0), 0u);
  EXPECT_EQ(other->findSecret("endorsement"), *distinct.begin());
  EXPECT_EQ(store->ensureSecret("endorsement", "later"), *distinct.begin());
  EXPECT_FALSE(store->findSecret("server"));  // names are separate
}

TEST_P(StoreContract, AReplacedSecretIsWhatTheOtherInstanceReadsNext) {
  store->ensureSecret("server", "one");
  other->replaceSecret("server", "two");
  // This instance stored "one" itself, so a value it had kept in memory would show up here as
  // stale.
  EXPECT_EQ(store->findSecret("server"), "two");
  EXPECT_EQ(store->ensureSecret("server", "three"), "two");
  store->replaceSecret("fresh", "x");  // replacing a secret that was never stored creates it
  EXPECT_EQ(other->findSecret("fresh"), "x");
}

TEST_P(StoreContract, ALeaseBelongsToOneHolderUntilItExpires) {
  // The steps share one lease and run in order, each relying on what the earlier ones left. A
  // grant lasts until now + 10, and that instant is already free: a's renewal at 108 blocks b at
  // 117 but not at 118.
  struct Step {
    Store* through;
    const char* holder;
    std::int64_t now;
    bool granted;
  };
  const std::vector<Step> steps = {
      {store.get(), "a", 100, true},   // free: a holds it until 110
      {other.get(), "b", 105, false},  // held by a
      {store.get(), "a", 108, true},   // a renews: until 118
      {other.get(), "b", 117, false},  // still a's thanks to the renewal
      {other.get(), "b", 118, true},   // expired: b takes it until 128
      {store.get(), "a", 119, false},  // now b's
      {other.get(), "b", 120, true},   // b renews
  };
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(steps[i].through->acquireLease("sweeper", steps[i].holder, steps[i].now, 10), steps[i].granted)
        << "step " << i;
  // At 121 b still holds "sweeper" until 130, so this grant to a shows that the two names don't
  // block each other.
  EXPECT_TRUE(store->acquireLease("other-work", "a", 121, 10));  // leases are per name
}

TEST_P(StoreContract, OfManyConcurrentClaimantsOneGetsTheLease) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Every claimant has its own holder name and the same time. With a shared name the later
      // calls would be renewals and succeed, and with different times a lease might expire in
      // between.
      if ((i % 2 ? *store : *other).acquireLease("sweeper", "holder-" + std::to_string(i), 100, 10)) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

// Builds a reservation whose names follow from the uid, so a test can rebuild the expected values.
// The chunk count rounds up: size 10 with chunks of 4 gives (10 + 3) / 4 = 3, the last one holding
// 2 bytes.
Upload upload(const std::string& uid, const std::string& serial, std::int64_t size, std::int64_t expires) {
  Upload u;
  u.uid = uid;
  u.itemId = "0." + uid;
  u.serialNumber = serial;
  u.retention = "6 hours";
  u.fileName = "file-" + uid + ".bin";
  u.fileSize = size;
  u.chunkSize = 4;
  u.totalChunks = (size + 3) / 4;
  u.e2ee = true;
  u.mode = "push";
  u.contextNonce = "nonce-" + uid;
  u.created = 1;
  u.expires = expires;
  return u;
}

TEST_P(StoreContract, AnUploadReadsBackAsReservedThroughTheOtherInstance) {
  // The last two arguments are the account's quota and the current time, so this asks for 10 of
  // 100 at time 1.
  ASSERT_EQ(store->reserveUpload(upload("u1", "s", 10, 500), 100, 1), Reservation::Reserved);
  auto read = other->findUpload("u1");
  ASSERT_TRUE(read);
  auto want = upload("u1", "s", 10, 500);
  EXPECT_EQ(read->itemId, want.itemId);
  EXPECT_EQ(read->serialNumber, "s");
  EXPECT_EQ(read->retention, "6 hours");
  EXPECT_EQ(read->fileName, want.fileName);
  EXPECT_EQ(read->fileSize, 10);
  EXPECT_EQ(read->chunkSize, 4);
  EXPECT_EQ(read->totalChunks, 3);
  EXPECT_TRUE(read->e2ee);
  EXPECT_EQ(read->mode, "push");
  EXPECT_EQ(read->contextNonce, "nonce-u1");
  EXPECT_EQ(read->state, "open");
  EXPECT_EQ(read->expires, 500);
  EXPECT_EQ(other->findItem("0.u1")->uid, "u1");
  // Items are looked up by item id, here "0.u1"; the bare uid must not match.
  EXPECT_FALSE(other->findItem("u1"));
  // A uid is unique across accounts: "t" has its whole quota free and is still told Duplicate.
  EXPECT_EQ(other->reserveUpload(upload("u1", "t", 1, 500), 100, 1), Reservation::Duplicate);
}

TEST_P(StoreContract, TheQuotaCountsLiveUploadsOfOneAccount) {
  EXPECT_EQ(store->reserveUpload(upload("a", "s", 60, 500), 100, 1), Reservation::Reserved);
  // 60 + 50 = 110 is over 100. The refusal must not leave usage behind, or the 40 reserved for "s"
  // below would not fit.
  EXPECT_EQ(other->reserveUpload(upload("b", "s", 50, 500), 100, 1), Reservation::QuotaExceeded);
  EXPECT_EQ(other->reserveUpload(upload("c", "t", 50, 500), 100, 1), Reservation::Reserved);  // another account
  EXPECT_EQ(other->reserveUpload(upload("d", "s", 40, 500), 100, 1), Reservation::Reserved);  // exactly full
  EXPECT_EQ(store->accountUsage("s", 1), 100);
  store->markFailed("d", "broken");
  EXPECT_EQ(other->accountUsage("s", 1), 60);  // failed ones do not count
  // The failure of "d" gave its 40 back, so 60 + 40 fills the quota exactly once more.
  EXPECT_EQ(store->reserveUpload(upload("d2", "s", 40, 500), 100, 1), Reservation::Reserved);
  store->markFailed("d2", "broken");
  EXPECT_EQ(other->accountUsage("s", 500), 0);  // nor expired ones
  // At time 500 "a" has expired and no longer counts, so the whole quota of 100 can be reserved at
  // once.
  EXPECT_EQ(store->reserveUpload(upload("e", "s", 100, 900), 100, 500), Reservation::Reserved);
}

// Three uploads of 30 fit into 100 and a fourth would make 120, so each round must end with three
// reservations and a usage of 90. If summing the usage and inserting were not one step, several
// claimants could see the same free space and go over.
TEST_P(StoreContract, ConcurrentReservationsThroughTwoInstancesKeepTheQuota) {
  // Rounds of ten claimants released together, each round on an account of its own.
  for (int round = 0; round < 5; ++round) {
    std::string serial = "s" + std::to_string(round);
    std::atomic<int> reserved{0};
    std::barrier gate(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
      threads.emplace_back([&, i] {
        // The uid includes the serial because the rounds share one database; a repeated uid would
        // be refused as Duplicate instead of testing the quota.
        Upload u = upload(serial + "-u" + std::to_string(i), serial, 30, 500);
        Store& through = i % 2 ? *store : *other;
        through.findAccountBySerial(serial);  // each instance's connection is open before the gate
        gate.arrive_and_wait();
        if (through.reserveUpload(u, 100, 1) == Reservation::Reserved) ++reserved;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reserved.load(), 3) << "round " << round;
    EXPECT_EQ(store->accountUsage(serial, 1), 90) << "round " << round;
  }
}

TEST_P(StoreContract, ChunksAreRecordedOnceEachInIndexOrder) {
  ASSERT_EQ(store->reserveUpload(upload("u", "s", 10, 500), 100, 1), Reservation::Reserved);
  // The values are index, size and checksum. Index 3 is recorded before index 1, so the order
  // checked below has to come from listChunks. The checksum does not fit a signed 32-bit integer.
  store->recordChunk("u", {3, 2, 0xfffffffeu});
  other->recordChunk("u", {1, 4, 7});
  store->recordChunk("u", {1, 4, 8});  // sent again: replaces
  auto chunks = other->listChunks("u");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].index, 1);
  EXPECT_EQ(chunks[0].checksum, 8u);
  EXPECT_EQ(chunks[1].index, 3);
  EXPECT_EQ(chunks[1].size, 2);
  EXPECT_EQ(chunks[1].checksum, 0xfffffffeu);  // the full unsigned range survives
  other->deleteUpload("u");
  EXPECT_FALSE(store->findUpload("u"));
  // Deleting the upload takes its chunk records along.
  EXPECT_TRUE(store->listChunks("u").empty());
}

TEST_P(StoreContract, AnUploadMovesOpenEndedReadyAndNotBack) {
  ASSERT_EQ(store->reserveUpload(upload("u", "s", 10, 500), 100, 1), Reservation::Reserved);
  struct Step {
    const char* what;
    bool result;
    const char* state;
  };
  // Each entry pairs a call with its expected result and the state afterwards. The order matters,
  // since every call starts from the state left by the one before. Ending is repeatable and
  // reports true on an ended or ready upload, but changes nothing there.
  std::vector<std::pair<std::function<bool()>, Step>> steps = {
      {[&] { return other->markReady("u"); }, {"ready before end", false, "open"}},
      {[&] { return store->commitUpload("u", R"({"k":1})"); }, {"commit while open", true, "open"}},
      {[&] { return other->endUpload("u", 900); }, {"end", true, "ended"}},
      {[&] { return store->endUpload("u", 950); }, {"end again", true, "ended"}},
      {[&] { return other->markReady("u"); }, {"ready", true, "ready"}},
      {[&] { return store->commitUpload("u", "{}"); }, {"commit when ready", false, "ready"}},
      {[&] { return store->markFailed("u", "late"); }, {"fail when ready", false, "ready"}},
      {[&] { return store->endUpload("u", 999); }, {"end when ready", true, "ready"}},
      {[&] { return store->endUpload("nope", 999); }, {"end unknown", false, nullptr}},
  };
  for (auto& [action, step] : steps) {
    EXPECT_EQ(action(), step.result) << step.what;
    // A null state marks the step on an unknown uid, which has no state to compare.
    if (step.state) {
      EXPECT_EQ(store->findUpload("u")->state, step.state) << step.what;
    }
  }
  auto read = other->findUpload("u");
  EXPECT_EQ(read->expires, 900);  // the first end set the expiry
  // The refused commit of "{}" on the ready upload left the earlier data in place.
  EXPECT_EQ(read->e2eeData, R"({"k":1})");
}

TEST_P(StoreContract, DownloadsCountOnlyForReadyItemsAndExpiredUploadsAreListed) {
  ASSERT_EQ(store->reserveUpload(upload("r", "s", 1, 300), 100, 1), Reservation::Reserved);
  ASSERT_EQ(store->reserveUpload(upload("f", "s", 1, 200), 100, 1), Reservation::Reserved);
  // countDownload returns the new total, or 0 when nothing was counted because the item is not
  // ready or does not exist.
  EXPECT_EQ(other->countDownload("0.r"), 0);  // still open
  // Ending has to come first, as markReady is refused on an open upload. It also sets the expiry,
  // here to the 300 it already had.
  store->endUpload("r", 300);
  store->markReady("r");
  EXPECT_EQ(other->countDownload("0.r"), 1);
  EXPECT_EQ(store->countDownload("0.r"), 2);
  EXPECT_EQ(store->countDownload("0.none"), 0);
  EXPECT_TRUE(store->markFailed("f", "bad chunk"));
  EXPECT_EQ(other->findUpload("f")->message, "bad chunk");
  // The limit is inclusive, so "r" with expiry 300 is listed at 300, while at 250 only "f" with
  // 200 is. A failed and a ready upload both appear.
  auto expired = other->expiredUploads(300);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].uid, "f");  // soonest first
  EXPECT_EQ(expired[1].uid, "r");
  EXPECT_EQ(expired[1].downloads, 2);
  EXPECT_EQ(other->expiredUploads(250).size(), 1u);
}

TEST_P(StoreContract, TunnelUsageAddsUpPerDomainAcrossInstances) {
  store->recordTunnelUsage("a.relay.test", 1000, 10);
  other->recordTunnelUsage("a.relay.test", 24, 20);
  // The cast comes before the shift because 5 << 40 does not fit an int.
  other->recordTunnelUsage("b.relay.test", std::int64_t(5) << 40, 15);  // beyond 32 bits
  TunnelUsageTotal a = store->tunnelUsage("a.relay.test");
  EXPECT_EQ(a.bytes, 1024);
  EXPECT_EQ(a.reports, 2);
  EXPECT_EQ(a.lastReport, 20);
  TunnelUsageTotal b = store->tunnelUsage("b.relay.test");
  EXPECT_EQ(b.bytes, std::int64_t(5) << 40);
  EXPECT_EQ(b.reports, 1);
  // A domain without reports yields a zeroed total, so callers need no separate check for an
  // unknown one.
  TunnelUsageTotal none = other->tunnelUsage("c.relay.test");
  EXPECT_EQ(none.bytes, 0);
  EXPECT_EQ(none.reports, 0);
  EXPECT_EQ(none.lastReport, 0);
}

TEST_P(StoreContract, ConcurrentTunnelUsageReportsThroughTwoInstancesAllCount) {
  constexpr int THREADS = 8, REPORTS = 25;
  std::barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Adding to the total must be atomic in the database; reading, adding and writing back would
      // lose reports when two instances overlap. The expected sums are 8 * 25 = 200 reports and 3
      // * 200 = 600 bytes.
      for (int k = 0; k < REPORTS; ++k) (i % 2 ? *store : *other).recordTunnelUsage("d.relay.test", 3, 100 + k);
    });
  for (auto& t : threads) t.join();
  TunnelUsageTotal total = store->tunnelUsage("d.relay.test");
  EXPECT_EQ(total.reports, THREADS * REPORTS);
  EXPECT_EQ(total.bytes, 3 * THREADS * REPORTS);
}

// The generator uses the backend name as the test's suffix in place of an index. Such a suffix may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values(QVN_STORE_BACKEND),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qvn::service
