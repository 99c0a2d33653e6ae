/*
 * Tests an event loop that runs on the thread calling run, takes work from other threads through
 * submit, and ends after stop. Timers belong to a loop and are cancelled by destroying them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bases/util/UvLoop.hpp"

namespace qvn {
namespace {

TEST(UvLoop, RunsWorkFromOtherThreadsUntilStoppedThenRefusesMore) {
  util::UvLoop loop;
  std::vector<int> ran;
  std::thread::id runner;
  std::thread other([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(loop.submit([&ran, i] { ran.push_back(i); }));
    EXPECT_TRUE(loop.submit([&] { runner = std::this_thread::get_id(); }));
    // Stop follows eleven submissions, and all of them must have run before run returns.
    loop.stop();
  });
  loop.run();  // returns once stopped and its queue is empty
  other.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(runner, std::this_thread::get_id());
  EXPECT_FALSE(loop.accepting());
  EXPECT_FALSE(loop.submit([] {}));
}

TEST(UvLoop, ATimerFiresOnceAndItsDestructionCancelsIt) {
  util::UvLoop loop;
  int fired = 0;
  util::Timer once(loop);
  auto cancelled = std::make_unique<util::Timer>(loop);
  once.start(std::chrono::milliseconds(1), [&] {
    ++fired;
    loop.stop();
  });
  cancelled->start(std::chrono::milliseconds(0), [&] { fired += 100; });
  // Had this 0 ms timer survived, it would add 100 and fired would not be 1.
  cancelled.reset();
  loop.run();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace qvn
