/*
 * Checks the interrupt flag that the whole process shares, from each side that can see it: timed
 * waits, a pollable descriptor, exceptions, the SIGINT handler and callbacks. The flag stays set
 * once raised, so the fixture resets it before and after each test.
 */
#include "bases/kernel/cli/Interrupt.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qvn {
namespace {

using namespace std::chrono_literals;

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::resetInterruptForTesting(); }
  void TearDown() override { kernel::resetInterruptForTesting(); }
};

TEST_F(InterruptTest, WaitTimesOutWithoutInterrupt) {
  EXPECT_FALSE(kernel::waitForInterrupt(30ms));
  EXPECT_FALSE(kernel::interruptRequested());
  EXPECT_NO_THROW(kernel::throwIfInterrupted());
  pollfd fd{kernel::interruptFd(), POLLIN, 0};
  // With a timeout of 0, poll only looks: a result of 0 means that the descriptor is not readable
  // yet.
  EXPECT_EQ(::poll(&fd, 1, 0), 0);
}

TEST_F(InterruptTest, BlockedWaitsWakeOnInterruptFromAnotherThread) {
  std::thread trigger([] {
    std::this_thread::sleep_for(50ms);
    kernel::requestInterrupt();
  });
  // A one-minute wait must end as soon as the interrupt arrives, not when its time runs out.
  EXPECT_TRUE(kernel::waitForInterrupt(60s));
  trigger.join();
  EXPECT_TRUE(kernel::interruptRequested());
  EXPECT_THROW(kernel::throwIfInterrupted(), kernel::UserInterrupt);
  EXPECT_THROW(kernel::interruptibleSleep(60s), kernel::UserInterrupt);
  // The descriptor stays readable for every poller.
  for (int i = 0; i < 2; ++i) {
    pollfd fd{kernel::interruptFd(), POLLIN, 0};
    // Polling twice shows that looking at the descriptor does not use up the interrupt.
    EXPECT_EQ(::poll(&fd, 1, 0), 1);
  }
}

TEST_F(InterruptTest, SigintSetsTheFlagOnce) {
  kernel::setupGracefulShutdown();
  ASSERT_EQ(::raise(SIGINT), 0);  // first Ctrl+C: flag set, process keeps running
  EXPECT_TRUE(kernel::interruptRequested());
  EXPECT_TRUE(kernel::waitForInterrupt(1ms));
}

TEST_F(InterruptTest, SecondSigintEndsTheProcessWithZero) {
  // The block runs in a child process. Code 3 would mean that it outlived the second signal by ten
  // seconds.
  EXPECT_EXIT(
      {
        kernel::setupGracefulShutdown();
        ::raise(SIGINT);
        ::raise(SIGINT);
        std::this_thread::sleep_for(10s);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(InterruptTest, CallbacksRunOnceAndUnsubscribedOnesNever) {
  std::atomic<int> kept{0};
  std::atomic<int> dropped{0};
  auto keep = kernel::onInterrupt([&] { ++kept; });
  {
    // The subscription ends with this scope, before the interrupt is raised.
    auto drop = kernel::onInterrupt([&] { ++dropped; });
  }
  kernel::requestInterrupt();
  kernel::requestInterrupt();
  // Callbacks run on another thread, so this waits for up to 2000 x 5 ms = 10 s.
  for (int i = 0; i < 2000 && kept.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(kept.load(), 1);
  // Registered after the interrupt: runs promptly too.
  std::atomic<int> late{0};
  auto lateSub = kernel::onInterrupt([&] { ++late; });
  for (int i = 0; i < 2000 && late.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(late.load(), 1);
  // Gives a wrong second run time to show up before the counts are checked again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
}

}  // namespace
}  // namespace qvn
