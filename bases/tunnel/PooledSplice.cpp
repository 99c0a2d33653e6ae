/*
 * Moves one data connection to a worker loop and reports the end of each direction back on the
 * home loop. start hands the relay session and socket to open, which builds the streams and two
 * splices on the worker; finished counts the directions down there, and report submits each end to
 * the home loop. Submitted tasks hold a shared pointer to this object, and activity_ is atomic
 * because both loops touch it.
 */
#include "bases/tunnel/PooledSplice.hpp"

#include <unistd.h>

namespace qvn::tunnel {

PooledSplice::PooledSplice(EventLoop& home, EventLoop& worker, Names names, std::size_t bufferSize,
                           std::shared_ptr<spdlog::logger> log)
    : home_(home), worker_(worker), names_(std::move(names)), bufferSize_(bufferSize), log_(std::move(log)) {
  std::uint64_t now = uv_now(home.raw());
  // Seeded with the current time so that a direction that has moved nothing yet does not look long
  // idle.
  for (auto& a : activity_) a.store(now, std::memory_order_relaxed);
}

void PooledSplice::start(TlsStream::Detached relay, int localFd, std::string initial, std::function<void(int)> ended) {
  ended_ = std::move(ended);
  auto state = std::make_shared<TlsStream::Detached>(std::move(relay));
  auto self = shared_from_this();
  bool queued = worker_.submit([self, state, localFd, initial = std::move(initial)]() mutable {
    self->open(*state, localFd, std::move(initial));
  });
  if (!queued) {
    // The worker is gone: nothing was spliced, both directions end here.
    ::close(localFd);
    // Moved out first, so this object no longer holds the callback while it runs.
    auto ended = std::move(ended_);
    ended_ = nullptr;
    ended(INBOUND);
    ended(OUTBOUND);
  }
}

void PooledSplice::open(TlsStream::Detached& relay, int localFd, std::string initial) {
  try {
    relay_ = std::make_shared<TlsStream>(worker_, std::move(relay));
  } catch (const std::exception& e) {
    log_->debug("{} pipe error: OSError: {}", names_.inbound, e.what());
  }
  // Adopted even when the relay side failed, so that the descriptor has an owner to close it.
  local_ = TcpStream::adopt(worker_, localFd);
  if (!relay_ || !local_) {
    if (relay_) relay_->close(nullptr);
    if (local_) local_->close(nullptr);
    relay_.reset();
    local_.reset();
    // Both directions are reported although neither began, because the caller expects one end for
    // each.
    report(INBOUND);
    report(OUTBOUND);
    return;
  }
  splices_[INBOUND] = std::make_shared<Splice>(relay_, local_, names_.inbound, bufferSize_, log_, std::move(initial));
  splices_[OUTBOUND] = std::make_shared<Splice>(local_, relay_, names_.outbound, bufferSize_, log_);
  uv_loop_t* raw = worker_.raw();
  // Set before either splice starts, so one that ends early cannot bring the count to zero while
  // the other is pending.
  running_ = 2;
  for (int direction : {INBOUND, OUTBOUND}) {
    auto* activity = &activity_[direction];
    // The splice's own record of activity is read on the home loop through this copy.
    splices_[direction]->setClock([raw, activity] {
      std::uint64_t now = uv_now(raw);
      activity->store(now, std::memory_order_relaxed);
      return now;
    });
  }
  auto self = shared_from_this();
  for (int direction : {INBOUND, OUTBOUND}) {
    splices_[direction]->start([self, direction](std::uint64_t) { self->finished(direction); });
  }
}

void PooledSplice::finished(int direction) {
  // Both splices use both streams, so these are released only with the second end.
  if (--running_ == 0) {
    // Loop-bound objects end on their own loop.
    splices_[INBOUND].reset();
    splices_[OUTBOUND].reset();
    relay_.reset();
    local_.reset();
  }
  report(direction);
}

void PooledSplice::report(int direction) {
  auto self = shared_from_this();
  home_.submit([self, direction] {
    // Copied because the second report clears ended_ before the call.
    auto ended = self->ended_;
    // Both told: the callback and what it holds go.
    if (++self->reported_ == 2) self->ended_ = nullptr;
    if (ended) ended(direction);
  });
}

void PooledSplice::cancel() {
  auto self = shared_from_this();
  worker_.submit([self] {
    // Both pointers are null after a failed open or once both directions have finished, and then
    // cancelling does nothing.
    if (self->relay_) self->relay_->close(nullptr);
    if (self->local_) self->local_->close(nullptr);
  });
}

}  // namespace qvn::tunnel
