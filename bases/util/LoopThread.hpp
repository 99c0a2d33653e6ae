#pragma once
// A libuv loop on a thread of its own: other threads post work to it and arm timers on it.
// Everything posted runs on that one thread, in order. Stopping runs what was posted before the
// stop, closes every handle still open on the loop and ends the thread.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <uv.h>

namespace qvn::util {

class LoopThread {
 public:
  using Task = std::function<void()>;
  // Receives what escaped a task: the context text and the error.
  using ErrorHandler = std::function<void(const std::string& context, std::exception_ptr error)>;

  explicit LoopThread(ErrorHandler onError = {});
  // Stops the loop and waits for its thread (which it leaves when destroyed from a task of its own).
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Thread-safe. False once the loop is stopping.
  bool post(Task task);
  // Thread-safe. Runs the task after the delay; the returned handle cancels it (also from any thread).
  class TimerHandle {
   public:
    void cancel();
    bool active() const;

   private:
    friend class LoopThread;
    struct State;
    std::shared_ptr<State> state_;
  };
  TimerHandle after(std::chrono::milliseconds delay, Task task);

  bool onLoopThread() const;
  // Thread-safe; returns at once. Timers not yet due are dropped.
  void stop();
  // Stops, then waits at most the limit for the thread; a thread still busy then is left to finish on
  // its own (it holds the loop's state). False when it was left.
  bool stopWithin(std::chrono::milliseconds limit);
  // Whether the loop thread is still running.
  bool running() const;
  // The raw loop, for code that runs on the loop thread.
  uv_loop_t* raw();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace qvn::util
