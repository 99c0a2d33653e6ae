// What every Store must do, run against each backend this binary was built for (QVN_STORE_BACKEND).
// "Another instance" is a second store object on the same database, as a second service process has.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/StoreFixtures.hpp"

namespace qvn::service {
namespace {

class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    backend = testing::makeBackend(GetParam(), name);
    store = backend->open();
    other = backend->open();
  }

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

  std::unique_ptr<testing::StoreBackend> backend;
  std::unique_ptr<Store> store;
  std::unique_ptr<Store> other;
};

TEST_P(StoreContract, EnsureAccountKeepsTheFirstSerialOfAnEmail) {
  EXPECT_EQ(store->ensureAccount("a@example.org", "first", 1).serialNumber, "first");
  EXPECT_EQ(other->ensureAccount("a@example.org", "second", 2).serialNumber, "first");
  EXPECT_FALSE(store->findAccountBySerial("second"));
  EXPECT_EQ(other->findAccountBySerial("first")->email, "a@example.org");
  EXPECT_EQ(store->findAccountByEmail("a@example.org")->created, 1);
}

TEST_P(StoreContract, LatestOpenLoginSkipsExpiredAndConsumedOnes) {
  store->insertLogin(login("old", "a@example.org", 1000));
  other->insertLogin(login("new", "a@example.org", 1000));
  store->insertLogin(login("gone", "a@example.org", 10));
  EXPECT_EQ(store->latestOpenLogin("a@example.org", 50)->queryToken, "new");
  store->markLoginVerified("new");
  EXPECT_TRUE(other->consumeLogin("new"));
  EXPECT_EQ(store->latestOpenLogin("a@example.org", 50)->queryToken, "old");
  EXPECT_FALSE(store->latestOpenLogin("a@example.org", 2000));
  EXPECT_EQ(store->countLiveLogins("a@example.org", 50), 2);  // consumed ones still count against floods
  EXPECT_EQ(store->countLiveLogins("a@example.org", 5), 3);
  EXPECT_EQ(store->countLiveLogins("b@example.org", 5), 0);
}

TEST_P(StoreContract, ALoginReadsBackAsWrittenAndCountsItsAttempts) {
  store->insertLogin(login("t", "a@example.org", 100, "w1"));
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
  EXPECT_FALSE(store->consumeLogin("t"));  // not verified yet
  other->markLoginVerified("t");
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if ((i % 2 ? *store : *other).consumeLogin("t")) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(store->findLogin("t")->consumed);
}

TEST_P(StoreContract, TheWindowPollFindsOnlyAVerifiedOpenLoginOfItsWindow) {
  store->insertLogin(login("a", "a@example.org", 100, "w1"));
  store->insertLogin(login("b", "b@example.org", 100, "w2"));
  EXPECT_FALSE(other->findVerifiedLoginForWindow("w1", 50));  // not verified
  store->markLoginVerified("a");
  store->markLoginVerified("b");
  EXPECT_EQ(other->findVerifiedLoginForWindow("w1", 50)->queryToken, "a");
  EXPECT_FALSE(other->findVerifiedLoginForWindow("w1", 100));  // expired
  EXPECT_FALSE(other->findVerifiedLoginForWindow("", 50));
  EXPECT_TRUE(store->consumeLogin("a"));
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
  EXPECT_FALSE(store->takeBinding("n2", 100));
  EXPECT_FALSE(store->takeBinding("n2", 50));  // an expired take still removes it
}

TEST_P(StoreContract, OneBindingTakenConcurrentlyThroughTwoInstancesGoesToOneCaller) {
  store->insertBinding({"n", "serial", "device", 100});
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if ((i % 2 ? *store : *other).takeBinding("n", 50)) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_P(StoreContract, ADeviceOfOneAccountIsNotReplacedByAnotherAccountNamingIt) {
  store->ensureAccount("a@example.org", "sa", 1);
  store->ensureAccount("b@example.org", "sb", 1);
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
  other->purgeExpired(100);
  EXPECT_FALSE(store->findLogin("t"));
  EXPECT_TRUE(store->findLogin("u"));
  EXPECT_FALSE(store->takeBinding("n1", 0));
  EXPECT_TRUE(store->takeBinding("n2", 0));
}

TEST_P(StoreContract, ASecretIsStoredOnceAndEveryInstanceGetsThatOne) {
  EXPECT_FALSE(store->findSecret("endorsement"));
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [&, i] { seen[i] = (i % 2 ? *store : *other).ensureSecret("endorsement", "candidate-" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ(distinct.begin()->rfind("candidate-", 0), 0u);
  EXPECT_EQ(other->findSecret("endorsement"), *distinct.begin());
  EXPECT_EQ(store->ensureSecret("endorsement", "later"), *distinct.begin());
  EXPECT_FALSE(store->findSecret("server"));  // names are separate
}

TEST_P(StoreContract, AReplacedSecretIsWhatTheOtherInstanceReadsNext) {
  store->ensureSecret("server", "one");
  other->replaceSecret("server", "two");
  EXPECT_EQ(store->findSecret("server"), "two");
  EXPECT_EQ(store->ensureSecret("server", "three"), "two");
  store->replaceSecret("fresh", "x");  // replacing a secret that was never stored creates it
  EXPECT_EQ(other->findSecret("fresh"), "x");
}

TEST_P(StoreContract, ALeaseBelongsToOneHolderUntilItExpires) {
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
  EXPECT_TRUE(store->acquireLease("other-work", "a", 121, 10));  // leases are per name
}

TEST_P(StoreContract, OfManyConcurrentClaimantsOneGetsTheLease) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if ((i % 2 ? *store : *other).acquireLease("sweeper", "holder-" + std::to_string(i), 100, 10)) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values(QVN_STORE_BACKEND),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qvn::service
