#pragma once
// Writes decrypted blocks on a thread of its own, one block at a time, so that receiving and
// decrypting the next block overlaps writing this one. Memory: the block being written, no more.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qvn::downloader {

class BlockWriter {
 public:
  using Write = std::function<void(const std::uint8_t* data, std::size_t size)>;

  // write runs on the writer's thread; blockSize is the capacity of every block handed over.
  BlockWriter(std::size_t blockSize, Write write);
  // Stops after the block being written, if any; unwritten blocks are dropped.
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Waits until the previous block is written, then takes block (length bytes used) and gives the
  // caller an empty buffer of the same capacity in its place. Throws the first write error.
  void submit(std::unique_ptr<std::uint8_t[]>& block, std::size_t length);
  // Waits until every block handed over is written. Throws the first write error.
  void drain();

 private:
  void run();
  void waitIdle(std::unique_lock<std::mutex>& lock);

  Write write_;
  std::unique_ptr<std::uint8_t[]> spare_;
  std::unique_ptr<std::uint8_t[]> pending_;
  std::size_t pendingLength_ = 0;
  bool hasPending_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace qvn::downloader
