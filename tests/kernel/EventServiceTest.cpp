/*
 * Tests the event service, its typed handles and wrapped operations, and the singleton base
 * beneath it. Observers sit in a "before" and an "after" list per event name; trigger walks them
 * in order and hands each the event's record. Attaching an operation to an event yields a new
 * operation that triggers both lists around the call and lets observers see or set the result. The
 * service is one object for the whole process, so the fixture resets it before each test, and most
 * tests check order through a shared log.
 */
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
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
  // Events left by an earlier test would make registerEvent return false and let old observers
  // run.
  void SetUp() override { service().reset(); }
  static kernel::EventService& service() { return kernel::EventService::getInstance(); }
  // An observer of an event that carries nothing; it appends its tag to the shared log.
  kernel::Observer recorder(const std::string& tag) {
    // Captures the fixture, so it may run only during its own test. It accepts NoArguments and
    // therefore does not suit events that carry a record.
    return kernel::Observer([this, tag](const kernel::NoArguments&) { log.push_back(tag); });
  }
  std::vector<std::string> log;
};

TEST_F(EventServiceTest, RegisteringAnExistingNameReturnsFalseAndKeepsObservers) {
  EXPECT_TRUE(service().registerEvent("e"));
  // Held in a variable because subscribing, finding and unsubscribing refer to an observer by the
  // object passed.
  const kernel::Observer observer = recorder("a");
  service().subscribe("e", observer);
  EXPECT_FALSE(service().registerEvent("e"));
  // A single "a" shows that the second registration neither cleared the list nor doubled it.
  service().trigger("e");
  EXPECT_EQ(log, std::vector<std::string>{"a"});
}

TEST_F(EventServiceTest, UnregisterRemovesTheEventAndReportsUnknownNames) {
  EXPECT_FALSE(service().unregisterEvent("missing"));
  service().registerEvent("e");
  service().subscribe("e", recorder("a"));
  EXPECT_TRUE(service().unregisterEvent("e"));
  EXPECT_FALSE(service().isRegistered("e"));
  // Triggering a name that is no longer registered is silently ignored, so the empty log comes
  // from the removed event and not from an error.
  service().trigger("e");
  EXPECT_TRUE(log.empty());
}

TEST_F(EventServiceTest, SubscribingTwiceKeepsOneEntryAndIndexZeroRunsFirst) {
  service().registerEvent("e");
  const kernel::Observer a = recorder("a");
  const kernel::Observer b = recorder("b");
  service().subscribe("e", a);
  service().subscribe("e", a);
  // Index 0 inserts ahead of what is there: the list goes from a to b, a. The second subscription
  // of a added nothing, otherwise a would run twice. Observers subscribed without a timing land in
  // this same "after" list.
  service().subscribe("e", b, kernel::EventTiming::AFTER, 0);
  EXPECT_EQ(service().find("e", b), 0);
  EXPECT_EQ(service().find("e", a), 1);
  service().trigger("e");
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
}

TEST_F(EventServiceTest, TriggerTimingSelectsTheLists) {
  service().registerEvent("e");
  // Timing names are accepted in any of the cases tried here: "After", "before" and "BEFORE".
  service().subscribe("e", recorder("after"), "After");
  // Subscribed second but expected first, since the "before" list runs ahead of the "after" list.
  service().subscribe("e", recorder("before"), "before");
  struct Case {
    kernel::TimingArg timing;
    std::vector<std::string> expected;
  };
  // An empty timing fires both lists; a given one fires only its own.
  const std::vector<Case> cases = {
      {std::nullopt, {"before", "after"}},
      {"after", {"after"}},
      {kernel::EventTiming::BEFORE, {"before"}},
      {"BEFORE", {"before"}},
  };
  for (const auto& c : cases) {
    log.clear();
    // The braces stand for "no record", needed only to reach the timing parameter.
    service().trigger("e", {}, c.timing);
    EXPECT_EQ(log, c.expected) << c.timing.text();
  }
}

// A record with one value, for events whose observers read what they are given.
struct ValueEvent : kernel::EventPayload {
  explicit ValueEvent(int v) : x(v) {}
  int x;
};

TEST_F(EventServiceTest, TimingTravelsBesideTheRecordAndOnlyTimingKindsAreAccepted) {
  service().registerEvent("e");
  std::vector<int> seen;
  service().subscribe("e", kernel::Observer([&](const ValueEvent& event) { seen.push_back(event.x); }));
  // Writes -1 so that a wrongly chosen list shows up in seen.
  service().subscribe("e", kernel::Observer([&](const ValueEvent&) { seen.push_back(-1); }), "before");
  service().trigger("e", ValueEvent(1), std::string("after"));
  EXPECT_EQ(seen, std::vector<int>{1});
  // A timing of another kind does not compile, so it cannot reach the observers as part of their record.
  static_assert(!std::is_constructible_v<kernel::TimingArg, int>);
  static_assert(!std::is_constructible_v<kernel::TimingArg, bool>);
}

TEST_F(EventServiceTest, MisuseRaisesTheDocumentedMessages) {
  struct Case {
    std::function<void()> action;
    std::string message;
  };
  service().registerEvent("e");
  const kernel::Observer a = recorder("a");
  // Each action breaks one rule, with "e" registered so that the timing errors are reached. An
  // empty timing is fine for trigger, where it means both lists, but subscribe refuses it because
  // an observer has to go into a definite list. Subscribe and trigger word their timing errors
  // differently.
  const std::vector<Case> cases = {
      {[&] { service().subscribe("nope", a); }, "You must register event 'nope' first."},
      {[&] { service().subscribe("e", a, "sideways"); }, "Timing must be EventTiming.BEFORE or EventTiming.AFTER."},
      {[&] { service().subscribe("e", a, std::nullopt); }, "Timing must be EventTiming.BEFORE or EventTiming.AFTER."},
      {[&] { service().trigger("e", {}, "later"); }, "Invalid timing value: 'later'. Must be 'BEFORE' or 'AFTER'."},
      {[&] { service().attach("nope", kernel::Operation<void()>([] {}, "op")); },
       "Event 'nope' is not registered yet!"},
      {[&] { service().detach("e", kernel::Operation<void()>([] {}, "plain")); },
       "'plain' is not an attached function."},
      {[&] { service().attach("e", kernel::Operation<void()>()); }, "'<empty operation>' is not an operation."},
  };
  for (const auto& c : cases) {
    try {
      c.action();
      // Reached only if the action did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const kernel::EventError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(EventServiceTest, TriggerOfUnregisteredNameDoesNothing) {
  // Unlike subscribe and attach, which throw for an unknown name, trigger and unsubscribe do
  // nothing and find answers -1.
  EXPECT_NO_THROW(service().trigger("never", ValueEvent(1)));
  EXPECT_NO_THROW(service().unsubscribe("never", recorder("a")));
  EXPECT_EQ(service().find("never", recorder("a")), -1);
}

TEST_F(EventServiceTest, UnsubscribeWithoutTimingRemovesFromBothLists) {
  service().registerEvent("e");
  const kernel::Observer a = recorder("a");
  service().subscribe("e", a, kernel::EventTiming::BEFORE);
  service().subscribe("e", a, kernel::EventTiming::AFTER);
  // The observer is in both lists; naming a timing removes it from that one only, so the next
  // trigger still logs one "a".
  service().unsubscribe("e", a, kernel::EventTiming::AFTER);
  service().trigger("e");
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  // Without a timing the remaining "before" entry goes too.
  service().unsubscribe("e", a);
  log.clear();
  service().trigger("e");
  EXPECT_TRUE(log.empty());
}

TEST_F(EventServiceTest, ObserverErrorsStopTheChainAndReachTheCaller) {
  service().registerEvent("e");
  // Subscribed first, so it throws before "later" gets its turn. The service does not swallow the
  // exception: it ends the walk and leaves through trigger.
  service().subscribe(
      "e", kernel::Observer([](const kernel::NoArguments&) { throw std::runtime_error("observer failed"); }));
  service().subscribe("e", recorder("later"));
  EXPECT_THROW(service().trigger("e"), std::runtime_error);
  EXPECT_TRUE(log.empty());
}

TEST_F(EventServiceTest, ObserversTalkBackThroughRecordsPassedByPointer) {
  service().registerEvent("e");
  struct Policy {
    std::optional<int> exitCode;
  } policy;
  // Observers get the record as const, but that does not extend through a reference member, so
  // they can still write to the policy. The policy has to outlive the trigger call.
  struct PolicyEvent : kernel::EventPayload {
    explicit PolicyEvent(Policy& p) : argPolicy(p) {}
    Policy& argPolicy;
  };
  service().subscribe("e", kernel::Observer([](const PolicyEvent& event) { event.argPolicy.exitCode = 1; }));
  service().trigger("e", PolicyEvent(policy));
  EXPECT_EQ(policy.exitCode, 1);
}

// The object an operation belongs to; observers reach it through the event's typed sender.
struct Calculator {
  int scale = 10;
};

using Adder = kernel::Operation<int(int, int), Calculator>;
using AdderEvent = kernel::OperationEvent<int(int, int), Calculator>;

// The owner becomes the event's sender and may be null, so only observers of an owned adder may
// dereference it. The name "add" appears in error messages.
Adder adder(Calculator* owner = nullptr) {
  return Adder([](int a, int b) { return a + b; }, "add", owner);
}

TEST_F(EventServiceTest, AttachedOperationFiresAroundTheCallAndAfterObserversMayReplaceTheResult) {
  service().registerEvent("calc");
  Calculator calculator;
  service().subscribe(
      "calc", kernel::Observer([this](const AdderEvent& event) {
        // The arguments arrive as a tuple, here 2 and 3.
        const auto& [a, b] = event.context.args;
        log.push_back("before:" + event.context.event + "(" + std::to_string(a) + "," + std::to_string(b) + ")");
        // Empty before the call. Storing a value at this point would skip the operation.
        EXPECT_FALSE(event.context.result);
      }),
      kernel::EventTiming::BEFORE);
  service().subscribe("calc", kernel::Observer([this](const AdderEvent& event) {
                        // Runs after the call, so the result holds 5. Writing it back changes what
                        // the caller receives: 5 times scale 10 is 50. The log keeps 5 because it
                        // is written first.
                        log.push_back("after:" + std::to_string(event.context.result.value()));
                        event.context.result = *event.context.result * event.sender->scale;
                      }));
  const Adder wrapped = service().attach("calc", adder(&calculator));
  // Attaching keeps the owner, so the wrapped operation still reports the calculator as its
  // sender.
  EXPECT_EQ(wrapped.sender(), &calculator);
  EXPECT_EQ(wrapped(2, 3), 50);
  EXPECT_EQ(log, (std::vector<std::string>{"before:calc(2,3)", "after:5"}));
}

TEST_F(EventServiceTest, BeforeObserverStoringReturnPreventsTheCall) {
  service().registerEvent("calc");
  bool called = false;
  // Returns 1, unlike the 99 stored by the observer, so the value as well as the flag tells
  // whether it ran.
  const kernel::Operation<int()> operation([&] {
    called = true;
    return 1;
  });
  service().subscribe("calc",
                      kernel::Observer([](const kernel::OperationEvent<int()>& event) { event.context.result = 99; }),
                      kernel::EventTiming::BEFORE);
  const kernel::Operation<int()> wrapped = service().attach("calc", operation);
  EXPECT_EQ(wrapped(), 99);
  EXPECT_FALSE(called);

  // An operation without a result is skipped the same way.
  service().registerEvent("tick");
  int ticks = 0;
  const kernel::Operation<void(int)> tick([&](int by) { ticks += by; });
  const kernel::Operation<void(int)> wrappedTick = service().attach("tick", tick);
  wrappedTick(2);
  EXPECT_EQ(ticks, 2);
  // With no value to store, emplace without arguments marks the result as set, and that alone
  // makes the wrapper skip the call.
  service().subscribe(
      "tick", kernel::Observer([](const kernel::OperationEvent<void(int)>& event) { event.context.result.emplace(); }),
      kernel::EventTiming::BEFORE);
  // Without the skip this would raise ticks to 7.
  wrappedTick(5);
  EXPECT_EQ(ticks, 2);
}

TEST_F(EventServiceTest, DetachingOneOfTwoEventsLeavesTheOtherFiring) {
  service().registerEvent("one");
  service().registerEvent("two");
  // The fixture's recorder takes NoArguments and would not match; these events carry an
  // AdderEvent.
  auto callRecorder = [this](const std::string& tag) {
    return kernel::Observer([this, tag](const AdderEvent&) { log.push_back(tag); });
  };
  service().subscribe("one", callRecorder("one"));
  service().subscribe("two", callRecorder("two"));
  const Adder bare = adder();
  // Attached to "one" first, then "two", which is also the order of attachedEvents and of the log.
  // The addition itself still happens once and gives 2.
  const Adder both = service().attach("two", service().attach("one", bare));
  EXPECT_EQ(both.attachedEvents(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(both(1, 1), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"one", "two"}));

  // Removes the earlier attachment while the later one stays. Detach returns a new operation, so
  // its result has to be kept; both is const and not altered.
  const Adder onlyTwo = service().detach("one", both);
  log.clear();
  EXPECT_EQ(onlyTwo(1, 2), 3);
  EXPECT_EQ(log, std::vector<std::string>{"two"});
  // original looks through the remaining attachment to the operation first wrapped, which compares
  // equal to bare.
  EXPECT_TRUE(kernel::EventService::original(onlyTwo) == bare);

  // Removing the last attachment gives back the plain operation itself, not an empty wrapper.
  const Adder none = service().detach("two", onlyTwo);
  EXPECT_FALSE(none.isAttached());
  EXPECT_TRUE(none == bare);
  try {
    // onlyTwo has lost "one" already, so a second detach is an error that names both the event and
    // the operation.
    service().detach("one", onlyTwo);
    ADD_FAILURE();
  } catch (const kernel::EventError& e) {
    EXPECT_EQ(std::string(e.what()), "Event 'one' is not attached to 'add'.");
  }
}

TEST_F(EventServiceTest, EventHandleForwardsUnderItsKey) {
  // With no record type given, the handle is for events that carry nothing, which is why trigger
  // takes no arguments and recorder fits.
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
  // The post-increment logs the old count and then raises it, so the numbers give the order in
  // which the observers ran, across both lists.
  const kernel::Observer after([this](const CountEvent& e) { log.push_back("after:" + std::to_string(e.count++)); });
  const kernel::Observer before([this](const CountEvent& e) { log.push_back("before:" + std::to_string(e.count++)); });
  event.subscribe(after);
  event.subscribe(before, kernel::EventTiming::BEFORE);
  int count = 0;
  // "before" sees 0 and "after" sees 1, although "after" was subscribed first. Both write through
  // the reference, leaving count at 2.
  event.trigger(CountEvent(count));
  EXPECT_EQ(log, (std::vector<std::string>{"before:0", "after:1"}));
  EXPECT_EQ(count, 2);
  log.clear();
  // Only the "after" list runs, and it continues from the 2 left by the first trigger.
  event.trigger(CountEvent(count), "after");
  EXPECT_EQ(log, std::vector<std::string>{"after:2"});
}

TEST_F(EventServiceTest, ObserversOfAnotherRecordAreRefused) {
  const kernel::Event<CountEvent> event("/typed");
  event.registerEvent();
  // The handle knows its record type and can refuse a mismatched observer at once.
  EXPECT_THROW(event.subscribe(recorder("named")), kernel::EventError);
  // Subscribed by name past the handle, the mismatch shows when the event fires.
  service().subscribe("/typed", recorder("named"));
  int count = 0;
  // The record type is checked before the observer is called, hence the empty log.
  EXPECT_THROW(event.trigger(CountEvent(count)), kernel::EventError);
  EXPECT_TRUE(log.empty());
}

TEST_F(EventServiceTest, ProgramEventsAreRegisteredWithTheirNames) {
  // Needed here because SetUp has just emptied the service, including any program events.
  kernel::QVNEvent::registerAll();
  for (const char* name :
       {"/cli/arguments/commands/create", "/cli/arguments/share/options/create", "/cli/arguments/get"})
    EXPECT_TRUE(service().isRegistered(name)) << name;
  // The key ends in "get", unlike the member's name, so it can't be derived from it; subscribers
  // by name depend on this exact text.
  EXPECT_EQ(kernel::QVNEvent::cliArgumentsStore.key(), "/cli/arguments/get");
}

// Counts how often the singleton base runs initialize. Arguments of the first getInstance pick the
// overload: getInstance(5) leads to initialize(5). The private constructor and the friend
// declaration let only the base create it.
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

// Defines no initialize of its own, which the base must accept. It also shows that each class gets
// a separate instance.
class OtherCounter : public util::Singleton<OtherCounter> {
 public:
  int value = 7;

 private:
  friend class util::Singleton<OtherCounter>;
  OtherCounter() = default;
};

TEST(SingletonTest, SecondConstructionWithOtherArgumentsReturnsTheFirstInstanceUnchanged) {
  // The instance lives as long as the process, so one left by another test would make the first
  // value below something other than 5.
  Counter::destroyInstance();
  Counter& first = Counter::getInstance(5);
  // The 9 is ignored: value stays 5 and initialize is not run again, nor is it by the call without
  // arguments below.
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
  // Sized in advance so that each thread writes its own element without a lock and nothing is
  // reallocated.
  std::vector<Counter*> seen(16);
  // i is captured by value, as the loop variable changes while threads start. Which thread's
  // argument wins is open, so the checks look at the address and the count of initializations, not
  // at value.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = &Counter::getInstance(i); });
  // All threads must be joined before seen is read.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->initializations, 1);
}

}  // namespace
}  // namespace qvn
