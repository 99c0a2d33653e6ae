#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bases/kernel/Event.hpp"
#include "bases/kernel/EventService.hpp"
#include "bases/kernel/QVNEvent.hpp"
#include "bases/util/Singleton.hpp"

namespace qvn {
namespace {

class EventServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service().reset(); }
  static kernel::EventService& service() { return kernel::EventService::getInstance(); }
  // An observer that appends its tag to the shared log.
  kernel::Observer recorder(const std::string& tag) {
    return kernel::Observer([this, tag](const kernel::EventArgs&) { log.push_back(tag); });
  }
  std::vector<std::string> log;
};

TEST_F(EventServiceTest, RegisteringAnExistingNameReturnsFalseAndKeepsObservers) {
  EXPECT_TRUE(service().registerEvent("e"));
  const kernel::Observer observer = recorder("a");
  service().subscribe("e", observer);
  EXPECT_FALSE(service().registerEvent("e"));
  service().trigger("e");
  EXPECT_EQ(log, std::vector<std::string>{"a"});
}

TEST_F(EventServiceTest, UnregisterRemovesTheEventAndReportsUnknownNames) {
  EXPECT_FALSE(service().unregisterEvent("missing"));
  service().registerEvent("e");
  service().subscribe("e", recorder("a"));
  EXPECT_TRUE(service().unregisterEvent("e"));
  EXPECT_FALSE(service().isRegistered("e"));
  service().trigger("e");
  EXPECT_TRUE(log.empty());
}

TEST_F(EventServiceTest, SubscribingTwiceKeepsOneEntryAndIndexZeroRunsFirst) {
  service().registerEvent("e");
  const kernel::Observer a = recorder("a");
  const kernel::Observer b = recorder("b");
  service().subscribe("e", a);
  service().subscribe("e", a);
  service().subscribe("e", b, kernel::EventTiming::AFTER, 0);
  EXPECT_EQ(service().find("e", b), 0);
  EXPECT_EQ(service().find("e", a), 1);
  service().trigger("e");
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
}

TEST_F(EventServiceTest, TriggerTimingSelectsTheLists) {
  service().registerEvent("e");
  service().subscribe("e", recorder("after"), "After");
  service().subscribe("e", recorder("before"), "before");
  struct Case {
    kernel::TimingArg timing;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"before", "after"}},
      {"after", {"after"}},
      {kernel::EventTiming::BEFORE, {"before"}},
      {"BEFORE", {"before"}},
  };
  for (const auto& c : cases) {
    log.clear();
    service().trigger("e", {}, c.timing);
    EXPECT_EQ(log, c.expected) << c.timing.text();
  }
}

TEST_F(EventServiceTest, TimingAmongTheNamedArgumentsIsTakenOutBeforeObserversRun) {
  service().registerEvent("e");
  bool sawTiming = true;
  service().subscribe("e", kernel::Observer([&](const kernel::EventArgs& args) { sawTiming = args.has("timing"); }));
  service().trigger("e", kernel::EventArgs{{"timing", std::string("after")}, {"x", 1}});
  EXPECT_FALSE(sawTiming);
  EXPECT_THROW(service().trigger("e", kernel::EventArgs{{"timing", 42}}), kernel::EventError);
}

TEST_F(EventServiceTest, MisuseRaisesTheDocumentedMessages) {
  struct Case {
    std::function<void()> action;
    std::string message;
  };
  service().registerEvent("e");
  const kernel::Observer a = recorder("a");
  const std::vector<Case> cases = {
      {[&] { service().subscribe("nope", a); }, "You must register event 'nope' first."},
      {[&] { service().subscribe("e", a, "sideways"); }, "Timing must be EventTiming.BEFORE or EventTiming.AFTER."},
      {[&] { service().subscribe("e", a, std::nullopt); }, "Timing must be EventTiming.BEFORE or EventTiming.AFTER."},
      {[&] { service().trigger("e", {}, "later"); }, "Invalid timing value: 'later'. Must be 'BEFORE' or 'AFTER'."},
      {[&] { service().attach("nope", kernel::Operation([](kernel::CallArgs&) { return std::any(); }, "op")); },
       "Event 'nope' is not registered yet!"},
      {[&] { service().detach("e", kernel::Operation([](kernel::CallArgs&) { return std::any(); }, "plain")); },
       "'plain' is not an attached function."},
  };
  for (const auto& c : cases) {
    try {
      c.action();
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const kernel::EventError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(EventServiceTest, TriggerOfUnregisteredNameDoesNothing) {
  EXPECT_NO_THROW(service().trigger("never", kernel::EventArgs{{"x", 1}}));
  EXPECT_NO_THROW(service().unsubscribe("never", recorder("a")));
  EXPECT_EQ(service().find("never", recorder("a")), -1);
}

TEST_F(EventServiceTest, UnsubscribeWithoutTimingRemovesFromBothLists) {
  service().registerEvent("e");
  const kernel::Observer a = recorder("a");
  service().subscribe("e", a, kernel::EventTiming::BEFORE);
  service().subscribe("e", a, kernel::EventTiming::AFTER);
  service().unsubscribe("e", a, kernel::EventTiming::AFTER);
  service().trigger("e");
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  service().unsubscribe("e", a);
  log.clear();
  service().trigger("e");
  EXPECT_TRUE(log.empty());
}

TEST_F(EventServiceTest, ObserverErrorsStopTheChainAndReachTheCaller) {
  service().registerEvent("e");
  service().subscribe("e",
                      kernel::Observer([](const kernel::EventArgs&) { throw std::runtime_error("observer failed"); }));
  service().subscribe("e", recorder("later"));
  EXPECT_THROW(service().trigger("e"), std::runtime_error);
  EXPECT_TRUE(log.empty());
}

TEST_F(EventServiceTest, ObserversTalkBackThroughRecordsPassedByPointer) {
  service().registerEvent("e");
  struct Policy {
    std::optional<int> exitCode;
  } policy;
  service().subscribe(
      "e", kernel::Observer([](const kernel::EventArgs& args) { args.get<Policy*>("argPolicy")->exitCode = 1; }));
  service().trigger("e", kernel::EventArgs{{"argPolicy", &policy}});
  EXPECT_EQ(policy.exitCode, 1);
}

kernel::Operation adder() {
  return kernel::Operation(
      [](kernel::CallArgs& call) -> std::any {
        return std::any_cast<int>(call.args.at(0)) + std::any_cast<int>(call.args.at(1));
      },
      "add");
}

TEST_F(EventServiceTest, AttachedOperationFiresAroundTheCallAndAfterObserversMayReplaceTheResult) {
  service().registerEvent("calc");
  service().subscribe("calc", kernel::Observer([this](const kernel::EventArgs& args) {
                        auto context = args.get<std::shared_ptr<kernel::EventArgs>>("context");
                        log.push_back("before:" + context->get<std::string>("event"));
                        EXPECT_FALSE(context->has("return"));
                      }),
                      kernel::EventTiming::BEFORE);
  service().subscribe("calc", kernel::Observer([this](const kernel::EventArgs& args) {
                        auto context = args.get<std::shared_ptr<kernel::EventArgs>>("context");
                        log.push_back("after:" + std::to_string(context->get<int>("return")));
                        context->set("return", context->get<int>("return") * 10);
                      }));
  const kernel::Operation wrapped = service().attach("calc", adder());
  EXPECT_EQ(std::any_cast<int>(wrapped({2, 3})), 50);
  EXPECT_EQ(log, (std::vector<std::string>{"before:calc", "after:5"}));
}

TEST_F(EventServiceTest, BeforeObserverStoringReturnPreventsTheCall) {
  service().registerEvent("calc");
  bool called = false;
  const kernel::Operation operation([&](kernel::CallArgs&) -> std::any {
    called = true;
    return 1;
  });
  service().subscribe("calc", kernel::Observer([](const kernel::EventArgs& args) {
                        args.get<std::shared_ptr<kernel::EventArgs>>("context")->set("return", 99);
                      }),
                      kernel::EventTiming::BEFORE);
  const kernel::Operation wrapped = service().attach("calc", operation);
  EXPECT_EQ(std::any_cast<int>(wrapped()), 99);
  EXPECT_FALSE(called);
}

TEST_F(EventServiceTest, DetachingOneOfTwoEventsLeavesTheOtherFiring) {
  service().registerEvent("one");
  service().registerEvent("two");
  service().subscribe("one", recorder("one"));
  service().subscribe("two", recorder("two"));
  const kernel::Operation bare = adder();
  const kernel::Operation both = service().attach("two", service().attach("one", bare));
  EXPECT_EQ(both.attachedEvents(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(std::any_cast<int>(both({1, 1})), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"one", "two"}));

  const kernel::Operation onlyTwo = service().detach("one", both);
  log.clear();
  EXPECT_EQ(std::any_cast<int>(onlyTwo({1, 2})), 3);
  EXPECT_EQ(log, std::vector<std::string>{"two"});
  EXPECT_TRUE(kernel::EventService::original(onlyTwo) == bare);

  const kernel::Operation none = service().detach("two", onlyTwo);
  EXPECT_FALSE(none.isAttached());
  EXPECT_TRUE(none == bare);
  try {
    service().detach("one", onlyTwo);
    ADD_FAILURE();
  } catch (const kernel::EventError& e) {
    EXPECT_EQ(std::string(e.what()), "Event 'one' is not attached to 'add'.");
  }
}

TEST_F(EventServiceTest, EventHandleForwardsUnderItsKey) {
  const kernel::Event event("/x/y");
  EXPECT_TRUE(event.registerEvent());
  const kernel::Observer a = recorder("a");
  event.subscribe(a);
  event.trigger();
  event.unsubscribe(a);
  event.trigger();
  EXPECT_EQ(log, std::vector<std::string>{"a"});
}

// A record of its own, as the command-line events have: observers write back through its reference.
struct CountEvent : kernel::EventPayload {
  explicit CountEvent(int& counter) : count(counter) {}
  int& count;
};

TEST_F(EventServiceTest, TypedEventsHandTheirRecordToItsObserversInListOrder) {
  const kernel::Event<CountEvent> event("/typed");
  EXPECT_TRUE(event.registerEvent());
  const kernel::Observer after([this](const CountEvent& e) { log.push_back("after:" + std::to_string(e.count++)); });
  const kernel::Observer before([this](const CountEvent& e) { log.push_back("before:" + std::to_string(e.count++)); });
  event.subscribe(after);
  event.subscribe(before, kernel::EventTiming::BEFORE);
  int count = 0;
  event.trigger(CountEvent(count));
  EXPECT_EQ(log, (std::vector<std::string>{"before:0", "after:1"}));
  EXPECT_EQ(count, 2);
  log.clear();
  event.trigger(CountEvent(count), "after");
  EXPECT_EQ(log, std::vector<std::string>{"after:2"});
}

TEST_F(EventServiceTest, ObserversOfAnotherRecordAreRefused) {
  const kernel::Event<CountEvent> event("/typed");
  event.registerEvent();
  EXPECT_THROW(event.subscribe(recorder("named")), kernel::EventError);
  // Subscribed by name past the handle, the mismatch shows when the event fires.
  service().subscribe("/typed", recorder("named"));
  int count = 0;
  EXPECT_THROW(event.trigger(CountEvent(count)), kernel::EventError);
  EXPECT_TRUE(log.empty());
}

TEST_F(EventServiceTest, ProgramEventsAreRegisteredWithTheirNames) {
  kernel::QVNEvent::registerAll();
  for (const char* name :
       {"/cli/arguments/commands/create", "/cli/arguments/share/options/create", "/cli/arguments/get"})
    EXPECT_TRUE(service().isRegistered(name)) << name;
  EXPECT_EQ(kernel::QVNEvent::cliArgumentsStore.key(), "/cli/arguments/get");
}

class Counter : public util::Singleton<Counter> {
 public:
  void initialize(int start) {
    value = start;
    ++initializations;
  }
  void initialize() { ++initializations; }
  int value = 0;
  int initializations = 0;

 private:
  friend class util::Singleton<Counter>;
  Counter() = default;
};

class OtherCounter : public util::Singleton<OtherCounter> {
 public:
  int value = 7;

 private:
  friend class util::Singleton<OtherCounter>;
  OtherCounter() = default;
};

TEST(SingletonTest, SecondConstructionWithOtherArgumentsReturnsTheFirstInstanceUnchanged) {
  Counter::destroyInstance();
  Counter& first = Counter::getInstance(5);
  Counter& second = Counter::getInstance(9);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.value, 5);
  EXPECT_EQ(second.initializations, 1);
  EXPECT_EQ(Counter::getInstance().initializations, 1);
  EXPECT_EQ(OtherCounter::getInstance().value, 7);
  EXPECT_NE(static_cast<void*>(&OtherCounter::getInstance()), static_cast<void*>(&first));
}

TEST(SingletonTest, ConcurrentFirstUseCreatesOneInstance) {
  Counter::destroyInstance();
  std::vector<std::thread> threads;
  std::vector<Counter*> seen(16);
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = &Counter::getInstance(i); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->initializations, 1);
}

}  // namespace
}  // namespace qvn
