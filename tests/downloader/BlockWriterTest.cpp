/*
 * Pins down how a BlockWriter trades buffers with its caller: submit takes the filled block and
 * leaves another in its place, while the sink given at construction receives the bytes. The tests
 * cover order, writes that do not overlap, a sink error that surfaces on later calls, and
 * destruction with a block outstanding.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bases/downloader/BlockWriter.hpp"

namespace qvn {
namespace {

using Block = std::unique_ptr<std::uint8_t[]>;

// The text must fit in capacity, as memcpy does not check it; the rest of the block is zero.
Block blockOf(const std::string& text, std::size_t capacity) {
  Block block = std::make_unique<std::uint8_t[]>(capacity);
  std::memcpy(block.get(), text.data(), text.size());
  return block;
}

TEST(BlockWriter, WritesBlocksInOrderAndHandsBackABufferOfTheSameCapacity) {
  constexpr std::size_t CAPACITY = 8;
  std::string written;
  std::atomic<int> writing{0};
  std::atomic<int> overlapped{0};
  {
    downloader::BlockWriter writer(CAPACITY, [&](const std::uint8_t* data, std::size_t size) {
      // fetch_add returns the earlier value, so anything but 0 means another write was still
      // inside. The sleep widens that window.
      if (writing.fetch_add(1) != 0) ++overlapped;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      written.append(reinterpret_cast<const char*>(data), size);
      writing.fetch_sub(1);
    });
    Block block = blockOf("abcdefgh", CAPACITY);
    for (const std::string text : {"abcdefgh", "ijklmnop", "qr"}) {
      std::memcpy(block.get(), text.data(), text.size());
      std::uint8_t* handed = block.get();
      writer.submit(block, text.size());
      ASSERT_NE(block.get(), nullptr);
      EXPECT_NE(block.get(), handed) << "the caller must not refill the block being written";
      std::memset(block.get(), 'X', CAPACITY);  // the whole capacity is ours to use
    }
    // Must come before written is read, because the string has no lock of its own.
    writer.drain();
    EXPECT_EQ(written, "abcdefghijklmnopqr");
  }
  EXPECT_EQ(overlapped, 0) << "one block at a time";
}

TEST(BlockWriter, AWriteErrorSurfacesOnTheNextCallAndStopsFurtherWrites) {
  int calls = 0;
  downloader::BlockWriter writer(4, [&](const std::uint8_t*, std::size_t) {
    ++calls;
    throw std::runtime_error("Cannot write output file: No space left on device");
  });
  Block block = blockOf("abcd", 4);
  writer.submit(block, 4);
  EXPECT_THROW(
      {
        try {
          writer.drain();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Cannot write output file: No space left on device");
          throw;
        }
      },
      std::runtime_error);
  // The error persists after drain has thrown it: this submit throws too, and calls stays at 1.
  EXPECT_THROW(writer.submit(block, 4), std::runtime_error);
  EXPECT_EQ(calls, 1);
}

TEST(BlockWriter, DestroyingWithABlockPendingDoesNotHang) {
  std::atomic<int> calls{0};
  auto writer = std::make_unique<downloader::BlockWriter>(4, [&](const std::uint8_t*, std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++calls;
  });
  Block block = blockOf("abcd", 4);
  writer->submit(block, 4);
  writer.reset();
  // Both outcomes are allowed, writing the pending block or dropping it; what matters is that
  // reset returns.
  EXPECT_LE(calls.load(), 1);
}

}  // namespace
}  // namespace qvn
