/*
 * Checks that submitted tasks run on the loop's own thread, that a throwing task does not end the
 * loop, and that close stops timers, refuses new tasks and returns before a long task is done.
 * Promises carry results back to the test thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "bases/downloader/DownloaderLoop.hpp"

namespace qvn {
namespace {

TEST(DownloaderLoop, RunsTasksOnItsThreadAndSurvivesFailingOnes) {
  downloader::DownloaderLoop loop;
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(loop.submit([] { throw std::runtime_error("task failure stays in the loop"); }));
  ASSERT_TRUE(loop.submit([&] { ran.set_value(std::this_thread::get_id()); }));
  auto done = ran.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  EXPECT_TRUE(loop.running());
  loop.close();
  EXPECT_FALSE(loop.submit([] {}));
  loop.close();  // a second close is harmless
}

TEST(DownloaderLoop, TimersOnTheRawLoopRunUntilClose) {
  downloader::DownloaderLoop loop;
  std::promise<void> fired;
  uv_timer_t timer;
  // The timer is set up inside a task because libuv handles may be touched on the loop thread
  // only. It lives on this stack frame, so close must finish with it before the test returns.
  ASSERT_TRUE(loop.submit([&] {
    uv_timer_init(loop.raw(), &timer);
    timer.data = &fired;
    // A C callback cannot capture, so the promise travels in timer.data. Repeat 0 makes it fire
    // once; a second set_value would throw.
    uv_timer_start(
        &timer, [](uv_timer_t* t) { static_cast<std::promise<void>*>(t->data)->set_value(); }, 10, 0);
  }));
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  loop.close();  // closes the timer handle too
  EXPECT_FALSE(loop.running());
}

TEST(DownloaderLoop, CloseDoesNotWaitLongForABusyTask) {
  auto loop = std::make_unique<downloader::DownloaderLoop>();
  std::promise<void> started;
  loop->submit([&] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  started.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  loop->close();
  // The limit is below the task's 3 s sleep, so waiting for the task to end would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
  loop.reset();  // the busy thread keeps its own state alive
  std::this_thread::sleep_for(std::chrono::milliseconds(2800));
}

}  // namespace
}  // namespace qvn
