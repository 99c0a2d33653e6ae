/*
 * Runs tasks and timers on one libuv thread. post queues under the mutex and wakes the loop
 * through async_, and drain runs the batch there. Timers sit in a map ordered by deadline, served
 * by a single uv timer armed for the earliest. After stop, drain runs the last batch and closes
 * both handles, which ends uv_run and lets the destructor join.
 */
#include "bases/webrtc/LoopThread.hpp"

#include <atomic>
#include <future>

namespace qvn {

struct LoopThread::TimerHandle::State {
  Clock::time_point deadline;
  Task task;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
};

void LoopThread::TimerHandle::cancel() {
  // Only sets a flag: the entry stays in timers_ until it reaches the front in armTimer or falls
  // due.
  if (state_) state_->cancelled = true;
}

bool LoopThread::TimerHandle::active() const { return state_ && !state_->done && !state_->cancelled; }

LoopThread::LoopThread(ErrorHandler onError) : onError_(std::move(onError)) {
  uv_loop_init(&loop_);
  uv_async_init(&loop_, &async_, &LoopThread::onAsync);
  async_.data = this;
  uv_timer_init(&loop_, &timer_);
  timer_.data = this;
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    threadId_ = std::this_thread::get_id();
    started.set_value();
    uv_run(&loop_, UV_RUN_DEFAULT);
    // Work posted while stopping is dropped with the loop.
    std::lock_guard lock(mutex_);
    queue_.clear();
  });
  // Waits until threadId_ is written, since onLoopThread compares against it.
  ready.wait();
}

LoopThread::~LoopThread() {
  stop();
  if (thread_.joinable()) {
    if (onLoopThread()) {
      thread_.detach();  // destroyed from one of its own tasks: it cannot wait for itself
    } else {
      thread_.join();
    }
  }
  timers_.clear();
  uv_loop_close(&loop_);
}

void LoopThread::stop() {
  {
    std::lock_guard lock(mutex_);
    // A repeated stop, such as the destructor's, must not signal async_, which drain may have
    // closed by then.
    if (stopping_) return;
    stopping_ = true;
  }
  uv_async_send(&async_);
}

bool LoopThread::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  uv_async_send(&async_);
  return true;
}

LoopThread::TimerHandle LoopThread::after(std::chrono::milliseconds delay, Task task) {
  TimerHandle handle;
  handle.state_ = std::make_shared<TimerHandle::State>();
  handle.state_->deadline = Clock::now() + delay;
  handle.state_->task = std::move(task);
  auto state = handle.state_;
  // timers_ belongs to the loop thread, so the insertion is posted; the deadline was fixed above,
  // so time spent in the queue counts towards the delay.
  bool posted = post([this, state] {
    timers_.emplace(state->deadline, state);
    armTimer();
  });
  if (!posted) state->done = true;
  return handle;
}

void LoopThread::onAsync(uv_async_t* handle) { static_cast<LoopThread*>(handle->data)->drain(); }

void LoopThread::onTimer(uv_timer_t* handle) { static_cast<LoopThread*>(handle->data)->fireDueTimers(); }

void LoopThread::runTask(const Task& task) {
  try {
    // An exception must not unwind through libuv's C frames; with no handler set it is dropped.
    task();
  } catch (...) {
    if (onError_) onError_("Unhandled exception in async task", std::current_exception());
  }
}

void LoopThread::armTimer() {
  // Cancelled timers at the front are dropped so they do not keep the loop waking up.
  while (!timers_.empty() && timers_.begin()->second->cancelled) {
    timers_.begin()->second->done = true;
    timers_.erase(timers_.begin());
  }
  if (timers_.empty()) {
    uv_timer_stop(&timer_);
    return;
  }
  // The cast truncates: with 2.7 ms left it arms 2 ms, and if that fires early, fireDueTimers
  // finds nothing due and arms again with 0.
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
  uv_timer_start(&timer_, &LoopThread::onTimer, wait.count() > 0 ? static_cast<std::uint64_t>(wait.count()) : 0, 0);
}

void LoopThread::fireDueTimers() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto state = timers_.begin()->second;
    timers_.erase(timers_.begin());
    bool run = !state->cancelled;
    // Set before the run, so active() is already false inside the timer's own task.
    state->done = true;
    if (run) runTask(state->task);
    // Frees what the task captured even if a caller keeps the handle.
    state->task = nullptr;
  }
  armTimer();
}

void LoopThread::drain() {
  std::deque<Task> batch;
  bool stopping;
  {
    std::lock_guard lock(mutex_);
    // Swapping lets tasks run without the lock, so they can post; such work lands in the next
    // batch.
    batch.swap(queue_);
    stopping = stopping_;
  }
  if (!stopping) {
    for (auto& task : batch) runTask(task);
    return;
  }
  // Run what was posted before the stop (shutdown work posted last still runs), then close.
  for (auto& task : batch) runTask(task);
  timers_.clear();
  uv_close(reinterpret_cast<uv_handle_t*>(&timer_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
}

}  // namespace qvn
