#pragma once
// Copies one stream into another, one bounded read at a time, waiting for each write to drain.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "bases/tunnel/ByteStream.hpp"

namespace qvn::tunnel {

class Splice : public std::enable_shared_from_this<Splice> {
 public:
  using DoneCallback = std::function<void(std::uint64_t bytes)>;

  // initial: bytes already read from the source that go out first.
  Splice(std::shared_ptr<ByteStream> source, std::shared_ptr<ByteStream> destination, std::string name,
         std::size_t bufferSize, std::shared_ptr<spdlog::logger> log, std::string initial = "");

  // At the end the destination is closed entirely, which ends the opposite splice's reads too.
  void start(DoneCallback done);
  bool finished() const { return finished_; }
  std::uint64_t bytes() const { return bytes_; }
  // Monotonic milliseconds of the last byte moved (the loop clock), for idle limits.
  std::uint64_t lastActivity() const { return lastActivity_; }
  void setClock(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }

 private:
  void readNext();
  void onRead(std::string_view data, int status);
  void finish(int status);

  std::shared_ptr<ByteStream> source_, destination_;
  std::string name_;
  std::size_t bufferSize_;
  std::shared_ptr<spdlog::logger> log_;
  std::string initial_;
  DoneCallback done_;
  std::function<std::uint64_t()> clock_;
  std::uint64_t bytes_ = 0;
  std::uint64_t lastActivity_ = 0;
  bool finished_ = false;
};

}  // namespace qvn::tunnel
