#pragma once
// Feeds fuzz bytes to a DelimitedStream the way a connection would: in reads of a size taken from
// the first input byte, then end of stream. Each frame read goes to onMessage; reading goes on
// after a bad frame, as both sides' readers may.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "bases/tunnel/ByteStream.hpp"
#include "bases/tunnel/DelimitedStream.hpp"
#include "bases/tunnel/EventLoop.hpp"

namespace qvn::fuzz {

class FeedStream : public tunnel::ByteStream {
 public:
  FeedStream(std::string_view input, std::size_t chunk) : input_(input), chunk_(chunk) {}
  void startRead(ReadCallback onRead) override {
    onRead_ = std::move(onRead);
    reading_ = true;
  }
  void stopRead() override { reading_ = false; }
  void write(std::string, WriteCallback done) override {
    if (done) done(0);
  }
  void close(std::function<void()> done) override {
    closed_ = true;
    if (done) done();
  }
  bool isClosed() const override { return closed_; }
  void setReadSize(std::size_t bytes) override { readSize_ = bytes; }
  std::string peerAddress() const override { return "fuzz"; }

  // One read's worth; false when nobody is reading.
  bool pump() {
    if (!reading_ || closed_) return false;
    if (input_.empty()) {
      reading_ = false;
      auto cb = onRead_;
      cb({}, STREAM_EOF);
      return true;
    }
    std::size_t n = std::min({chunk_, readSize_, input_.size()});
    auto part = input_.substr(0, n);
    input_.remove_prefix(n);
    auto cb = onRead_;
    cb(part, 0);
    return true;
  }

 private:
  std::string_view input_;
  std::size_t chunk_;
  std::size_t readSize_ = 65536;
  ReadCallback onRead_;
  bool reading_ = false;
  bool closed_ = false;
};

inline void feedFrames(const std::uint8_t* data, std::size_t size, std::size_t frameLimit,
                       const std::function<void(const nlohmann::json&)>& onMessage) {
  static tunnel::EventLoop loop;
  static auto log = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  if (size == 0) return;
  std::size_t chunk = data[0] == 0 ? 4096 : data[0];
  auto stream =
      std::make_shared<FeedStream>(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  auto frames = std::make_shared<tunnel::DelimitedStream>(loop, stream, log, frameLimit, false);
  bool ended = false;
  std::size_t reads = 0;
  std::function<void()> next = [&] {
    frames->recv([&](std::optional<nlohmann::json> value, std::exception_ptr error) {
      if (!value && !error) {
        ended = true;
        return;
      }
      if (value) onMessage(*value);
      // Each read consumes at least a delimiter or a whole buffer, so this bounds the loop.
      if (++reads > size + 2) __builtin_trap();
      next();
    });
  };
  next();
  while (!ended && stream->pump()) {
  }
  if (!ended) __builtin_trap();  // input exhausted without the end of stream reaching the reader
}

}  // namespace qvn::fuzz
