#pragma once
// Zero-byte-delimited JSON messages over one relay connection.
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bases/tunnel/ByteStream.hpp"
#include "bases/tunnel/EventLoop.hpp"

namespace qvn::tunnel {

class DelimitedStream : public std::enable_shared_from_this<DelimitedStream> {
 public:
  static constexpr std::size_t MAX_FRAME_LENGTH = 256;
  static constexpr std::size_t READ_SIZE = 1024;

  // value absent and no error: the stream has ended.
  using RecvCallback = std::function<void(std::optional<nlohmann::json> value, std::exception_ptr error)>;
  using SendCallback = std::function<void(std::exception_ptr error)>;

  // logRawFrames: whether an undecodable frame is logged (off where peers send secrets).
  DelimitedStream(EventLoop& loop, std::shared_ptr<ByteStream> stream, std::shared_ptr<spdlog::logger> log,
                  std::size_t maxFrameLength = MAX_FRAME_LENGTH, bool logRawFrames = true);

  void send(const nlohmann::ordered_json& message, SendCallback done);
  // One reader at a time: later calls wait for the earlier ones.
  void recv(RecvCallback done);
  void recvWithTimeout(std::chrono::milliseconds timeout, RecvCallback done);
  void close(std::function<void()> done);

  // Bytes read past the last frame; used when a connection switches to raw data.
  std::string takeBuffered();
  std::shared_ptr<ByteStream> stream() const { return stream_; }

 private:
  struct Waiter {
    RecvCallback done;
    std::unique_ptr<util::Timer> timer;
    std::uint64_t id = 0;
  };
  void serve();
  void onData(std::string_view data, int status);
  void complete(std::optional<nlohmann::json> value, std::exception_ptr error);
  void readFrame();
  void deliverFrame(std::string frame);

  EventLoop& loop_;
  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<spdlog::logger> log_;
  std::size_t maxFrameLength_;
  std::string buffer_;
  std::deque<Waiter> waiters_;
  std::uint64_t nextId_ = 1;
  bool reading_ = false;
  bool ended_ = false;
  bool discarding_ = false;  // skipping the rest of an oversized frame
  bool logRawFrames_ = true;
};

}  // namespace qvn::tunnel
