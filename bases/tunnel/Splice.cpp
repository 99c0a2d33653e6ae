/*
 * Moves bytes from a source stream to a destination, holding at most one chunk at a time. start
 * sends the initial bytes, readNext arms the source, and onRead forwards each chunk; when a write
 * does not complete at once, the source stays paused until the write's callback calls readNext
 * again. End of stream and errors from either side meet in finish, which acts once, closes the
 * destination and reports the byte total.
 */
#include "bases/tunnel/Splice.hpp"

namespace qvn::tunnel {

Splice::Splice(std::shared_ptr<ByteStream> source, std::shared_ptr<ByteStream> destination, std::string name,
               std::size_t bufferSize, std::shared_ptr<spdlog::logger> log, std::string initial)
    : source_(std::move(source)),
      destination_(std::move(destination)),
      name_(std::move(name)),
      bufferSize_(bufferSize),
      log_(std::move(log)),
      initial_(std::move(initial)) {}

void Splice::start(DoneCallback done) {
  done_ = std::move(done);
  if (clock_) lastActivity_ = clock_();
  if (initial_.empty()) {
    readNext();
    return;
  }
  bytes_ += initial_.size();
  auto self = shared_from_this();
  destination_->write(std::move(initial_), [self](int status) {
    if (status != 0) {
      self->finish(status);
      return;
    }
    self->readNext();
  });
}

void Splice::readNext() {
  if (finished_) return;
  source_->setReadSize(bufferSize_);
  // The splice owns the source, so a strong reference in the stored read callback would form a
  // cycle. The owner must therefore hold the splice while it waits for data.
  std::weak_ptr<Splice> weak = weak_from_this();
  source_->startRead([weak](std::string_view data, int status) {
    if (auto self = weak.lock()) self->onRead(data, status);
  });
}

void Splice::onRead(std::string_view data, int status) {
  if (finished_) return;
  if (status != 0) {
    finish(status);
    return;
  }
  bytes_ += data.size();
  if (clock_) lastActivity_ = clock_();
  // A write the kernel takes at once counts as drained: keep reading. Otherwise pause the
  // source until the destination has drained.
  struct Pending {
    // Tells a callback that ran inside writeView from a later one; only the later one resumes
    // reading, because the source was then paused.
    bool inCall = true;
    bool completed = false;
    int status = 0;
  };
  auto pending = std::make_shared<Pending>();
  auto self = shared_from_this();
  destination_->writeView(data, [self, pending](int writeStatus) {
    if (pending->inCall) {
      pending->completed = true;
      pending->status = writeStatus;
      return;
    }
    if (writeStatus != 0) {
      self->finish(writeStatus);
      return;
    }
    if (self->clock_) self->lastActivity_ = self->clock_();
    self->readNext();
  });
  pending->inCall = false;
  if (!pending->completed) {
    source_->stopRead();
    return;
  }
  if (pending->status != 0) finish(pending->status);
}

void Splice::finish(int status) {
  if (finished_) return;
  finished_ = true;
  source_->stopRead();
  if (status == ByteStream::STREAM_EOF || status == ByteStream::STREAM_CLOSED) {
    if (status == ByteStream::STREAM_EOF) log_->debug("{} pipe closed by peer", name_);
    log_->debug("{} pipe closed after transferring {} bytes", name_, bytes_);
  } else {
    log_->debug("{} pipe error: OSError: {}", name_, streamError(status));
  }
  // Keeps done_ and the byte total alive until the destination has closed.
  auto self = shared_from_this();
  destination_->close([self] {
    auto done = std::move(self->done_);
    self->done_ = nullptr;
    if (done) done(self->bytes_);
  });
}

}  // namespace qvn::tunnel
