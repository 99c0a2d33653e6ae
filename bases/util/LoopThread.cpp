#include "bases/util/LoopThread.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "bases/util/UvLoop.hpp"

namespace qvn::util {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct LoopThread::TimerHandle::State {
  Clock::time_point deadline;
  Task task;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
};

// What the loop thread needs; it holds a reference of its own, so a thread left running keeps it.
struct LoopThread::Shared {
  explicit Shared(ErrorHandler handler) : onError(std::move(handler)), finishedFuture(finished.get_future()) {
    uv_timer_init(loop.raw(), &timer);
    timer.data = this;
  }
  ~Shared() {
    // Only when the thread never ran its close-down: the loop must not free a handle it did not allocate.
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&timer)))
      uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
  }

  void runTask(const Task& task);
  void armTimer();
  void fireDueTimers();
  void closeDown();

  ErrorHandler onError;
  UvLoop loop;
  uv_timer_t timer{};
  // Pending timers by deadline (and arrival order); loop thread only.
  std::multimap<Clock::time_point, std::shared_ptr<TimerHandle::State>> timers;
  std::mutex mutex;
  bool stopping = false;
  std::thread::id threadId;
  std::atomic<bool> running{true};
  std::promise<void> finished;
  std::future<void> finishedFuture;
};

void LoopThread::TimerHandle::cancel() {
  if (state_) state_->cancelled = true;
}

bool LoopThread::TimerHandle::active() const { return state_ && !state_->done && !state_->cancelled; }

void LoopThread::Shared::runTask(const Task& task) {
  try {
    task();
  } catch (...) {
    if (onError) onError("Unhandled exception in async task", std::current_exception());
  }
}

void LoopThread::Shared::armTimer() {
  // Cancelled timers at the front are dropped so they do not keep the loop waking up.
  while (!timers.empty() && timers.begin()->second->cancelled) {
    timers.begin()->second->done = true;
    timers.erase(timers.begin());
  }
  if (timers.empty()) {
    uv_timer_stop(&timer);
    return;
  }
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
  uv_timer_start(
      &timer, [](uv_timer_t* handle) { static_cast<Shared*>(handle->data)->fireDueTimers(); },
      wait.count() > 0 ? static_cast<std::uint64_t>(wait.count()) : 0, 0);
}

void LoopThread::Shared::fireDueTimers() {
  auto now = Clock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    auto state = timers.begin()->second;
    timers.erase(timers.begin());
    bool run = !state->cancelled;
    state->done = true;
    if (run) runTask(state->task);
    state->task = nullptr;
  }
  armTimer();
}

void LoopThread::Shared::closeDown() {
  timers.clear();
  // Whatever users left armed on the raw loop is closed too, so that the thread ends promptly.
  loop.closeOtherHandles();
  loop.stop();
}

LoopThread::LoopThread(ErrorHandler onError) : shared_(std::make_shared<Shared>(std::move(onError))) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([shared = shared_, &started] {
    shared->threadId = std::this_thread::get_id();
    started.set_value();
    shared->loop.run();
    shared->running = false;
    shared->finished.set_value();
  });
  ready.wait();
}

LoopThread::~LoopThread() {
  stop();
  if (!thread_.joinable()) return;
  if (onLoopThread()) {
    thread_.detach();  // destroyed from one of its own tasks: it cannot wait for itself
  } else {
    thread_.join();
  }
}

bool LoopThread::onLoopThread() const { return std::this_thread::get_id() == shared_->threadId; }

void LoopThread::stop() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) return;
  shared_->stopping = true;
  // Queued behind everything posted so far, which therefore still runs.
  shared_->loop.submit([shared = shared_.get()] { shared->closeDown(); });
}

bool LoopThread::stopWithin(std::chrono::milliseconds limit) {
  stop();
  if (!thread_.joinable()) return true;
  if (onLoopThread()) {
    thread_.detach();
    return true;
  }
  if (shared_->finishedFuture.wait_for(limit) != std::future_status::ready) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

bool LoopThread::running() const { return shared_->running; }

uv_loop_t* LoopThread::raw() { return shared_->loop.raw(); }

bool LoopThread::post(Task task) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) return false;
  return shared_->loop.submit([shared = shared_.get(), task = std::move(task)] { shared->runTask(task); });
}

LoopThread::TimerHandle LoopThread::after(std::chrono::milliseconds delay, Task task) {
  TimerHandle handle;
  handle.state_ = std::make_shared<TimerHandle::State>();
  handle.state_->deadline = Clock::now() + delay;
  handle.state_->task = std::move(task);
  auto state = handle.state_;
  bool posted = post([shared = shared_.get(), state] {
    shared->timers.emplace(state->deadline, state);
    shared->armTimer();
  });
  if (!posted) state->done = true;
  return handle;
}

}  // namespace qvn::util
