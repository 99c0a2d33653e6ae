/*
 * Splits a byte stream into JSON messages that each end in a zero byte. Readers queue in waiters_
 * and only the front one is served: readFrame looks in buffer_ first and starts the stream only
 * when no frame, error or end is there, and onData appends what arrives and calls readFrame again.
 * Frames, errors and the end of the stream reach the front reader through complete, while a
 * timeout removes its own waiter. Nothing here is locked, so calls must stay on the loop's thread.
 */
#include "bases/tunnel/DelimitedStream.hpp"

#include "bases/tunnel/TunnelErrors.hpp"
#include "bases/tunnel/WireFormat.hpp"
#include "bases/util/BoundedJson.hpp"

namespace qvn::tunnel {

DelimitedStream::DelimitedStream(EventLoop& loop, std::shared_ptr<ByteStream> stream,
                                 std::shared_ptr<spdlog::logger> log, std::size_t maxFrameLength, bool logRawFrames)
    : loop_(loop),
      stream_(std::move(stream)),
      log_(std::move(log)),
      maxFrameLength_(maxFrameLength),
      logRawFrames_(logRawFrames) {}

void DelimitedStream::send(const nlohmann::ordered_json& message, SendCallback done) {
  std::string wire = encodeMessage(message);
  wire.push_back('\0');
  // The callback holds the logger rather than this object, so it can still report after the
  // DelimitedStream is gone.
  auto log = log_;
  stream_->write(std::move(wire), [log, done = std::move(done)](int status) {
    if (status == 0) {
      if (done) done(nullptr);
      return;
    }
    log->error("Error sending message: {}", streamError(status));
    if (done) done(std::make_exception_ptr(TunnelConnectionError(streamError(status))));
  });
}

void DelimitedStream::recv(RecvCallback done) {
  Waiter waiter;
  waiter.done = std::move(done);
  waiter.id = nextId_++;
  waiters_.push_back(std::move(waiter));
  // With earlier waiters in the queue nothing is started here; complete or a timeout serves the
  // next one.
  if (waiters_.size() == 1) serve();
}

// The clock starts at the call, so time spent queued behind earlier readers counts towards the
// timeout.
void DelimitedStream::recvWithTimeout(std::chrono::milliseconds timeout, RecvCallback done) {
  Waiter waiter;
  waiter.done = std::move(done);
  waiter.id = nextId_++;
  waiter.timer = std::make_unique<util::Timer>(loop_);
  std::uint64_t id = waiter.id;
  std::weak_ptr<DelimitedStream> weak = weak_from_this();
  double seconds = static_cast<double>(timeout.count()) / 1000.0;
  waiter.timer->start(timeout, [weak, id, seconds] {
    auto self = weak.lock();
    if (!self) return;
    for (auto it = self->waiters_.begin(); it != self->waiters_.end(); ++it) {
      if (it->id != id) continue;
      // Read before erase, which invalidates the iterator.
      bool active = it == self->waiters_.begin();
      auto cb = std::move(it->done);
      // Moved to a local so that erasing the waiter does not destroy the timer in the middle of
      // its own callback.
      auto timer = std::move(it->timer);
      self->waiters_.erase(it);
      // Only the front waiter drives the read. Bytes of a partial frame stay in buffer_ for the
      // next reader.
      if (active && self->reading_) {
        self->stream_->stopRead();
        self->reading_ = false;
      }
      self->log_->error("Timeout after {:g} seconds waiting for response", seconds);
      cb(std::nullopt, std::make_exception_ptr(TunnelTimeoutError(
                           fmt::format("Timed out waiting for response after {:g} seconds", seconds))));
      if (active) self->serve();
      return;
    }
  });
  waiters_.push_back(std::move(waiter));
  if (waiters_.size() == 1) serve();
}

void DelimitedStream::serve() {
  if (waiters_.empty()) return;
  readFrame();
}

void DelimitedStream::readFrame() {
  // The rest of an oversized frame goes up to and including its zero byte; without one the whole
  // buffer goes and discarding continues with the next read.
  if (discarding_) {
    auto zero = buffer_.find('\0');
    if (zero == std::string::npos) {
      buffer_.clear();
    } else {
      buffer_.erase(0, zero + 1);
      discarding_ = false;
    }
  }
  auto zero = discarding_ ? std::string::npos : buffer_.find('\0');
  if (zero != std::string::npos) {
    // The limit leaves out the delimiter: with 256, a zero byte at index 256 ends a valid frame of
    // 256 bytes, and one at 257 is refused.
    if (zero > maxFrameLength_) {
      // The oversized frame is dropped with its delimiter so that the next frame can be read.
      buffer_.erase(0, zero + 1);
      log_->error("Frame too large: {} bytes", zero);
      complete(std::nullopt,
               std::make_exception_ptr(TunnelValueError(fmt::format("Frame exceeded MAX_FRAME_LENGTH: {}", zero))));
      return;
    }
    std::string frame = buffer_.substr(0, zero);
    buffer_.erase(0, zero + 1);
    deliverFrame(std::move(frame));
    return;
  }
  if (!discarding_ && buffer_.size() > maxFrameLength_) {
    // No delimiter within the limit: stop buffering and skip to the next delimiter.
    std::size_t seen = buffer_.size();
    buffer_.clear();
    discarding_ = true;
    log_->error("Frame too large: {} bytes", seen);
    complete(std::nullopt,
             std::make_exception_ptr(TunnelValueError(fmt::format("Frame exceeded MAX_FRAME_LENGTH: {}", seen))));
    return;
  }
  // Checked after the buffer, so whole frames that arrived before the end are still delivered; an
  // unfinished one is reported as the end.
  if (ended_) {
    log_->debug("End of stream reached");
    log_->debug("No frame received");
    complete(std::nullopt, nullptr);
    return;
  }
  // A read already under way will serve this waiter too, so serve may be called repeatedly.
  if (reading_) return;
  reading_ = true;
  stream_->setReadSize(READ_SIZE);
  std::weak_ptr<DelimitedStream> weak = weak_from_this();
  stream_->startRead([weak](std::string_view data, int status) {
    if (auto self = weak.lock()) self->onData(data, status);
  });
}

void DelimitedStream::onData(std::string_view data, int status) {
  if (status != 0) {
    reading_ = false;
    ended_ = true;
    if (status != ByteStream::STREAM_EOF) {
      // A broken connection ends the stream like a clean end; the reader sees "absent".
      log_->debug("Stream ended: {}", streamError(status));
    }
    if (!waiters_.empty()) readFrame();
    return;
  }
  buffer_.append(data);
  // Reading pauses once a frame is complete, the limit is passed or nobody waits, which keeps
  // buffer_ small; readFrame starts it again when needed.
  if (buffer_.find('\0') != std::string::npos || buffer_.size() > maxFrameLength_ || waiters_.empty()) {
    stream_->stopRead();
    reading_ = false;
  }
  if (!waiters_.empty()) readFrame();
}

// The frame has already left buffer_, so a decode error costs only this message and the next
// reader gets the following frame.
void DelimitedStream::deliverFrame(std::string frame) {
  nlohmann::json value;
  try {
    value = util::parseBoundedJson(frame);
  } catch (const std::exception& e) {
    log_->error("JSON decode error: {}", e.what());
    if (logRawFrames_) {
      log_->error("Raw frame: {}", frame);
    } else {
      log_->error("Raw frame: <{} bytes>", frame.size());
    }
    log_->error("Error receiving message: {}", e.what());
    complete(std::nullopt, std::make_exception_ptr(TunnelValueError(std::string("JSON decode error: ") + e.what())));
    return;
  }
  complete(std::move(value), nullptr);
}

void DelimitedStream::complete(std::optional<nlohmann::json> value, std::exception_ptr error) {
  if (waiters_.empty()) return;
  auto waiter = std::move(waiters_.front());
  // Popped before its callback runs, so that the callback can queue a new recv.
  waiters_.pop_front();
  if (waiter.timer) waiter.timer->cancel();
  // Keeps this object alive if the callback drops the last outside reference, since waiters_ is
  // read afterwards.
  auto self = shared_from_this();
  waiter.done(std::move(value), error);
  if (!waiters_.empty()) serve();
}

void DelimitedStream::close(std::function<void()> done) { stream_->close(std::move(done)); }

std::string DelimitedStream::takeBuffered() {
  // The swap leaves buffer_ empty, so the bytes are handed over once.
  std::string out;
  out.swap(buffer_);
  return out;
}

}  // namespace qvn::tunnel
