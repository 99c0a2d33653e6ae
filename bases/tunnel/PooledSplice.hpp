#pragma once
// Both directions of one data connection, spliced on a loop other than the one that opened it:
// every byte costs a TLS record, so the data connections of a tunnel spread over several loops
// while the control connection stays on its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "bases/tunnel/EventLoop.hpp"
#include "bases/tunnel/Splice.hpp"
#include "bases/tunnel/TcpStream.hpp"
#include "bases/tunnel/TlsStream.hpp"

namespace qvn::tunnel {

class PooledSplice : public std::enable_shared_from_this<PooledSplice> {
 public:
  static constexpr int INBOUND = 0;   // relay to local
  static constexpr int OUTBOUND = 1;  // local to relay

  struct Names {
    std::string inbound, outbound;
  };

  // home: the loop that made it, where the end of each direction is reported.
  PooledSplice(EventLoop& home, EventLoop& worker, Names names, std::size_t bufferSize,
               std::shared_ptr<spdlog::logger> log);

  // On the home loop. Takes over the relay session and the local socket; initial (bytes already
  // read from the relay) goes to the local side first. ended(direction) runs on the home loop
  // once that direction has ended and closed its destination.
  void start(TlsStream::Detached relay, int localFd, std::string initial, std::function<void(int direction)> ended);
  // From any thread: closes both connections, which ends both directions.
  void cancel();
  // Loop milliseconds of the last byte the direction moved.
  std::uint64_t lastActivity(int direction) const { return activity_[direction].load(std::memory_order_relaxed); }

 private:
  void open(TlsStream::Detached& relay, int localFd, std::string initial);
  void finished(int direction);
  void report(int direction);

  EventLoop& home_;
  EventLoop& worker_;
  Names names_;
  std::size_t bufferSize_;
  std::shared_ptr<spdlog::logger> log_;
  std::function<void(int)> ended_;
  int reported_ = 0;  // home loop only
  // Touched only on the worker loop.
  std::shared_ptr<TlsStream> relay_;
  std::shared_ptr<TcpStream> local_;
  std::shared_ptr<Splice> splices_[2];
  int running_ = 0;
  std::atomic<std::uint64_t> activity_[2];
};

}  // namespace qvn::tunnel
