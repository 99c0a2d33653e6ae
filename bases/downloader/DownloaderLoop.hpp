#pragma once
// The downloader's own event loop on a background thread. Other threads hand it work; a task
// that throws is logged at debug level and the loop goes on.
#include <functional>

#include <uv.h>

#include "bases/util/LoopThread.hpp"

namespace qvn::downloader {

class DownloaderLoop {
 public:
  DownloaderLoop();
  ~DownloaderLoop();
  DownloaderLoop(const DownloaderLoop&) = delete;
  DownloaderLoop& operator=(const DownloaderLoop&) = delete;

  // Thread-safe. False once the loop has been asked to stop.
  bool submit(std::function<void()> task) { return loop_.post(std::move(task)); }
  // Asks the loop to stop and waits at most one second for its thread; a thread still busy then is
  // left to finish on its own (it holds its own reference to the loop's state).
  void close();
  bool running() const { return loop_.running(); }
  // The raw loop, for code that runs on the loop thread. Valid while running.
  uv_loop_t* raw() { return loop_.raw(); }

 private:
  util::LoopThread loop_;
};

}  // namespace qvn::downloader
