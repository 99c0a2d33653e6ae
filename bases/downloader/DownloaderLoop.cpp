#include "bases/downloader/DownloaderLoop.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bases/kernel/Logging.hpp"

namespace qvn {

struct DownloaderLoop::State {
  uv_loop_t loop{};
  uv_async_t wake{};
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool stopRequested = false;
  std::atomic<bool> running{false};
  std::thread thread;
  std::future<void> finished;
};

namespace {

void runTasks(DownloaderLoop::State& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state.mutex);
      if (state.tasks.empty()) break;
      task = std::move(state.tasks.front());
      state.tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& error) {
      getLogger("WebRTCDownloader")->debug("Unhandled error in downloader loop task: {}", error.what());
    } catch (...) {
      getLogger("WebRTCDownloader")->debug("Unhandled non-standard error in downloader loop task");
    }
  }
}

void onWake(uv_async_t* handle) {
  auto& state = *static_cast<DownloaderLoop::State*>(handle->data);
  runTasks(state);
  bool stop;
  {
    std::lock_guard lock(state.mutex);
    stop = state.stopRequested;
  }
  if (stop) {
    // Close every handle still open so that uv_run returns.
    uv_walk(
        &state.loop,
        [](uv_handle_t* h, void*) {
          if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
  }
}

}  // namespace

DownloaderLoop::DownloaderLoop() : state_(std::make_shared<State>()) {
  if (uv_loop_init(&state_->loop) != 0) throw std::runtime_error("Cannot create the downloader event loop");
  state_->wake.data = state_.get();
  uv_async_init(&state_->loop, &state_->wake, onWake);
  std::promise<void> done;
  state_->finished = done.get_future();
  state_->running = true;
  state_->thread = std::thread([state = state_, done = std::move(done)]() mutable {
    uv_run(&state->loop, UV_RUN_DEFAULT);
    runTasks(*state);
    uv_loop_close(&state->loop);
    state->running = false;
    done.set_value();
  });
}

DownloaderLoop::~DownloaderLoop() { close(); }

bool DownloaderLoop::submit(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopRequested) return false;
    state_->tasks.push_back(std::move(task));
    // Sent under the lock: the loop closes its wake handle only after seeing the stop under this lock.
    uv_async_send(&state_->wake);
  }
  return true;
}

void DownloaderLoop::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopRequested) return;
    state_->stopRequested = true;
    uv_async_send(&state_->wake);
  }
  if (!state_->thread.joinable()) return;
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
    return;
  }
  if (state_->finished.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    state_->thread.join();
  } else {
    getLogger("WebRTCDownloader")->debug("Downloader loop did not stop within 1 second; leaving it");
    state_->thread.detach();
  }
}

bool DownloaderLoop::running() const { return state_->running; }

uv_loop_t* DownloaderLoop::raw() { return &state_->loop; }

}  // namespace qvn
