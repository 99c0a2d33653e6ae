/*
 * Tests a loop that runs posted tasks and timers on a thread of its own. The tests hand work over
 * with post or after and learn of its completion through promises, whose futures also make the
 * task's earlier writes visible to the test thread. Covered are task order, escaping exceptions,
 * timer deadlines, stopping, and destruction while a task is still running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bases/util/LoopThread.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Bounds the failing case only: a stuck loop fails the assertion instead of blocking the test
// there.
constexpr auto WAIT = 10s;

TEST(LoopThread, PostedWorkRunsInOrderOnTheLoopThread) {
  util::LoopThread loop;
  std::vector<int> order;
  std::promise<std::thread::id> last;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(loop.post([&order, i] { order.push_back(i); }));
  // Posted last, so once it runs all 100 pushes are done and order can be read without a lock.
  ASSERT_TRUE(loop.post([&] { last.set_value(std::this_thread::get_id()); }));
  auto ran = last.get_future();
  ASSERT_EQ(ran.wait_for(WAIT), std::future_status::ready);
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  std::vector<int> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(loop.onLoopThread());
}

TEST(LoopThread, WhatEscapesATaskReachesTheHandlerAndTheLoopGoesOn) {
  std::mutex mutex;
  std::vector<std::string> reported;
  // Declared after the mutex and the vector its handler uses, so it is destroyed before them.
  util::LoopThread loop([&](const std::string& context, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      reported.push_back(context + ": " + e.what());
    }
  });
  std::promise<void> after;
  loop.post([] { throw std::runtime_error("boom"); });
  loop.after(1ms, [] { throw std::runtime_error("timer boom"); });
  // Due after the throwing timer, so its firing shows that the loop survived both exceptions.
  loop.after(2ms, [&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(WAIT), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(reported, (std::vector<std::string>{"Unhandled exception in async task: boom",
                                                "Unhandled exception in async task: timer boom"}));
}

TEST(LoopThread, TimersFireByDeadlineAndACancelledOneNever) {
  util::LoopThread loop;
  std::vector<std::string> fired;
  std::promise<void> done;
  auto cancelled = loop.after(5ms, [&] { fired.push_back("cancelled"); });
  // Timers are armed in the order 5, 30, 10 ms; firing in that order would put "late" before
  // "early".
  loop.after(30ms, [&] {
    fired.push_back("late");
    done.set_value();
  });
  auto early = loop.after(10ms, [&] { fired.push_back("early"); });
  EXPECT_TRUE(cancelled.active());
  cancelled.cancel();
  EXPECT_FALSE(cancelled.active());
  ASSERT_EQ(done.get_future().wait_for(WAIT), std::future_status::ready);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
  // A handle turns inactive by firing as well as by cancel.
  EXPECT_FALSE(early.active());
}

TEST(LoopThread, StopRunsWhatCameBeforeRefusesWhatComesAfterAndEndsTheThread) {
  util::LoopThread loop;
  bool pendingTimerRan = false;
  std::vector<int> ran;
  auto gate = std::make_shared<std::promise<void>>();
  auto open = gate->get_future().share();
  // Holds the loop at the gate, so the tasks posted after this one are still queued when stop is
  // called.
  loop.post([open] { open.wait(); });
  loop.after(1h, [&] { pendingTimerRan = true; });
  for (int i = 0; i < 3; ++i) loop.post([&ran, i] { ran.push_back(i); });
  // The three queued tasks must still run, while the one-hour timer must neither fire nor hold up
  // the end of the thread.
  loop.stop();
  EXPECT_FALSE(loop.post([] {}));
  gate->set_value();
  ASSERT_TRUE(loop.stopWithin(WAIT));
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(pendingTimerRan);
}

TEST(LoopThread, StopWithinLeavesABusyThreadAndItsStateBehind) {
  auto loop = std::make_unique<util::LoopThread>();
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::promise<void> started;
  loop->post([&started, wait = release->get_future().share(), finished] {
    started.set_value();
    wait.wait();
    finished->set_value();
  });
  started.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  // The task is blocked, so the 50 ms must run out and give false. The loose 5 s bound below only
  // shows that the call did not wait for the task.
  EXPECT_FALSE(loop->stopWithin(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  loop.reset();
  // The left thread still owns the loop: it finishes its task after the owner is gone.
  auto done = finished->get_future();
  release->set_value();
  EXPECT_EQ(done.wait_for(WAIT), std::future_status::ready);
}

TEST(LoopThread, ItsOwnTaskMayDestroyIt) {
  auto loop = std::make_unique<util::LoopThread>();
  std::promise<bool> destroyed;
  auto* raw = loop.get();
  raw->post([&] {
    const bool onLoop = loop->onLoopThread();
    // The loop's destructor runs on the loop's own thread here, where joining that thread could
    // not work. The promise is set only after reset has returned, so a hang shows up as a
    // time-out.
    loop.reset();
    destroyed.set_value(onLoop);
  });
  auto result = destroyed.get_future();
  ASSERT_EQ(result.wait_for(WAIT), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace qvn
