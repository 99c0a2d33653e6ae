/*
 * Runs queued work on the thread that is inside run(). submit and stop change state under the
 * mutex and wake the loop through async_; drain then empties the queue and, once a stop was
 * requested, closes async_ so that run can return when no other handle is left. Timers share the
 * alive flag, which tells them whether their handle still exists.
 */
#include "bases/util/UvLoop.hpp"

#include <stdexcept>
#include <string>

namespace qvn::util {

uv_handle_t* allocateHandle() {
  auto box = std::make_unique<uv_any_handle>();
  return reinterpret_cast<uv_handle_t*>(box.release());
}

void freeClosedHandle(uv_handle_t* handle) {
  std::unique_ptr<uv_any_handle> box(reinterpret_cast<uv_any_handle*>(handle));
}

void closeAndFree(uv_handle_t* handle) {
  if (handle == nullptr) return;
  // Closing finishes later on the loop, so the memory must outlive this call; null data tells
  // Timer::onFire that its owner is gone.
  handle->data = nullptr;
  if (uv_is_closing(handle)) return;
  uv_close(handle, &freeClosedHandle);
}

UvLoop::UvLoop() {
  if (int rc = uv_loop_init(&loop_); rc != 0) throw std::runtime_error(std::string("uv_loop_init: ") + uv_strerror(rc));
  uv_async_init(&loop_, &async_, &UvLoop::onAsync);
  async_.data = this;
}

UvLoop::~UvLoop() {
  accepting_ = false;
  *alive_ = false;
  // async_ is a member, not a heap box, so it is closed without the freeing callback before the
  // walk, which skips closing handles.
  if (!asyncClosed_ && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&async_))) {
    uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
  }
  // Handles still open now belong to owners that outlive the loop: close and free them here.
  uv_walk(
      &loop_,
      [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, &freeClosedHandle);
      },
      nullptr);
  // Close callbacks run only inside the loop, and uv_loop_close refuses while handles remain.
  uv_run(&loop_, UV_RUN_DEFAULT);
  uv_loop_close(&loop_);
}

void UvLoop::run() { uv_run(&loop_, UV_RUN_DEFAULT); }

void UvLoop::closeOtherHandles() {
  uv_walk(
      &loop_,
      [](uv_handle_t* h, void* own) {
        if (h != own && !uv_is_closing(h)) uv_close(h, nullptr);
      },
      &async_);
}

bool UvLoop::submit(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  queue_.push_back(std::move(work));
  // Sent under the lock because drain closes async_ under the same lock after clearing accepting_,
  // so an accepted submit cannot signal a handle drain has closed.
  uv_async_send(&async_);
  return true;
}

void UvLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    if (!accepting_) return;
    uv_async_send(&async_);
  }
}

void UvLoop::onAsync(uv_async_t* handle) { static_cast<UvLoop*>(handle->data)->drain(); }

void UvLoop::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        if (stopRequested_ && !asyncClosed_) {
          accepting_ = false;
          asyncClosed_ = true;
          uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
        }
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so the work may itself call submit or stop without deadlocking.
    work();
  }
}

Timer::Timer(UvLoop& loop) : loopAlive_(loop.aliveFlag()), handle_(reinterpret_cast<uv_timer_t*>(allocateHandle())) {
  uv_timer_init(loop.raw(), handle_);
  handle_->data = this;
}

Timer::~Timer() {
  if (*loopAlive_) closeAndFree(reinterpret_cast<uv_handle_t*>(handle_));
}

void Timer::start(std::chrono::milliseconds delay, std::function<void()> fire, std::chrono::milliseconds repeat) {
  if (!*loopAlive_) return;
  fire_ = std::move(fire);
  uv_timer_start(handle_, &Timer::onFire, static_cast<uint64_t>(delay.count()), static_cast<uint64_t>(repeat.count()));
}

void Timer::cancel() {
  if (*loopAlive_) uv_timer_stop(handle_);
  fire_ = nullptr;
}

void Timer::onFire(uv_timer_t* handle) {
  auto* self = static_cast<Timer*>(handle->data);
  if (self == nullptr || !self->fire_) return;
  // The callback may destroy this timer, so run a copy.
  auto fire = self->fire_;
  // Cleared before the call, not after, so that a start() made inside the callback keeps its new
  // function.
  if (uv_timer_get_repeat(handle) == 0) self->fire_ = nullptr;
  fire();
}

}  // namespace qvn::util
