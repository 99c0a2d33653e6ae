/*
 * Hands filled blocks to a writer thread while two buffers, the caller's and the spare, change
 * places. One mutex guards the shared fields, and one condition variable signals both new work and
 * completion.
 */
#include "bases/downloader/BlockWriter.hpp"

namespace qvn::downloader {

BlockWriter::BlockWriter(std::size_t blockSize, Write write)
    : write_(std::move(write)), spare_(std::make_unique_for_overwrite<std::uint8_t[]>(blockSize)) {
  thread_ = std::thread([this] { run(); });
}

BlockWriter::~BlockWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BlockWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return hasPending_ || stopping_; });
    if (!hasPending_) return;
    // The caller never touches the pending block, so it is written without the lock.
    lock.unlock();
    std::exception_ptr failure;
    try {
      write_(pending_.get(), pendingLength_);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // The first error is kept and not cleared, so each later submit or drain throws it again.
    if (failure && !error_) error_ = failure;
    spare_ = std::move(pending_);
    hasPending_ = false;
    changed_.notify_all();
    if (stopping_) return;
  }
}

void BlockWriter::waitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !hasPending_; });
  if (error_) std::rethrow_exception(error_);
}

void BlockWriter::submit(std::unique_ptr<std::uint8_t[]>& block, std::size_t length) {
  {
    std::unique_lock lock(mutex_);
    // Throws before block is moved, so the caller still owns its data after an error. Once idle,
    // spare_ holds the returned buffer.
    waitIdle(lock);
    pending_ = std::move(block);
    pendingLength_ = length;
    hasPending_ = true;
    block = std::move(spare_);
  }
  changed_.notify_all();
}

void BlockWriter::drain() {
  std::unique_lock lock(mutex_);
  waitIdle(lock);
}

}  // namespace qvn::downloader
