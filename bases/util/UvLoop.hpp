#pragma once
// A libuv loop that other threads can hand work to, run on whichever thread calls run(); the
// timer and the heap handles that code on such a loop uses.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <uv.h>

namespace qvn::util {

class UvLoop {
 public:
  UvLoop();
  ~UvLoop();
  UvLoop(const UvLoop&) = delete;
  UvLoop& operator=(const UvLoop&) = delete;

  uv_loop_t* raw() { return &loop_; }

  // Runs until stop() and until every handle has closed.
  void run();
  // Thread-safe. False when the loop no longer takes work.
  bool submit(std::function<void()> work);
  // Thread-safe. Lets run() return once the remaining handles have closed.
  void stop();
  bool accepting() const { return accepting_; }
  // Loop thread only. Closes every handle still open but the loop's own, without close callbacks:
  // for a loop that stops whatever its users left armed.
  void closeOtherHandles();
  // False once the loop is being destroyed; handle owners then leave their handles alone,
  // because the loop has closed and freed them.
  std::shared_ptr<const bool> aliveFlag() const { return alive_; }

 private:
  static void onAsync(uv_async_t* handle);
  void drain();

  uv_loop_t loop_{};
  uv_async_t async_{};
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> accepting_{true};
  std::atomic<bool> stopRequested_{false};
  bool asyncClosed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A one-shot or repeating timer; destroying it cancels it.
class Timer {
 public:
  explicit Timer(UvLoop& loop);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start(std::chrono::milliseconds delay, std::function<void()> fire,
             std::chrono::milliseconds repeat = std::chrono::milliseconds(0));
  void cancel();

 private:
  static void onFire(uv_timer_t* handle);
  std::shared_ptr<const bool> loopAlive_;
  uv_timer_t* handle_;
  std::function<void()> fire_;
};

// Heap handles: every handle is a uv_any_handle, freed by its close callback.
uv_handle_t* allocateHandle();
void closeAndFree(uv_handle_t* handle);
void freeClosedHandle(uv_handle_t* handle);

}  // namespace qvn::util
