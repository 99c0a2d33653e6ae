#pragma once
// Splicing across threads: a spliced public connection costs a decryption and an encryption
// per byte, so its two TLS connections run on two loops of their own and the relay's main loop
// only routes. Bytes cross between the loops in chunks, with a bound per direction.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bases/tunnel/EventLoop.hpp"
#include "bases/tunnel/LoopPool.hpp"
#include "bases/tunnel/TlsStream.hpp"

namespace qvn::relay {

class CrossLoopLink : public std::enable_shared_from_this<CrossLoopLink> {
 public:
  static constexpr int TUNNEL = 0;
  static constexpr int PUBLIC = 1;
  // Bytes read on one side and not yet taken by the other side's stream. Less than this makes
  // the two threads wait on each other's wake-ups.
  static constexpr std::size_t FLOW_LIMIT = 524288;

  // done runs once both sides have closed, on the loop of the side that closed last.
  CrossLoopLink(tunnel::EventLoop& tunnelLoop, tunnel::EventLoop& publicLoop, std::size_t readSize,
                std::function<void()> done);

  // Takes over both sessions; initial (bytes already read from the tunnel side) goes out first on
  // the public side, fromPublic (bytes already read from the public side) first on the tunnel side.
  void start(tunnel::TlsStream::Detached tunnelSide, tunnel::TlsStream::Detached publicSide, std::string initial,
             std::string fromPublic = {});
  // From any thread: closes both sides.
  void closeBoth();
  // Bytes moved out of the given side's reads.
  std::uint64_t bytesFrom(int side) const { return flows_[side].bytes.load(); }
  // Steady-clock milliseconds of the last byte moved.
  std::uint64_t lastActivity() const { return lastActivity_.load(std::memory_order_relaxed); }
  static std::uint64_t nowMs();

 private:
  // Touched only on its own loop.
  struct Side {
    tunnel::EventLoop* loop = nullptr;
    std::shared_ptr<tunnel::TlsStream> stream;
    bool opened = false;
    std::vector<std::string> early;  // chunks from the other side that came before this side opened
    std::size_t pendingWrites = 0;
    bool readEnded = false;
    bool closeRequested = false;
    bool closing = false;
  };
  // Bytes read on one side on their way to the other.
  struct Flow {
    std::mutex mutex;
    std::size_t inFlight = 0;
    bool paused = false;
    std::atomic<std::uint64_t> bytes{0};
  };

  void post(int side, std::function<void(CrossLoopLink&)> work);
  void open(int side, tunnel::TlsStream::Detached& state);
  void startReading(int side);
  void onRead(int side, std::string_view data, int status);
  void deliver(int side, std::string chunk);
  void written(int side, std::size_t bytes, int status);
  void closeAfterWrites(int side);
  void closeNow(int side);

  Side sides_[2];
  Flow flows_[2];  // flows_[s]: read on side s, written on the other
  std::size_t readSize_;
  std::function<void()> done_;
  std::atomic<int> closedSides_{0};
  std::atomic<std::uint64_t> lastActivity_;
};

}  // namespace qvn::relay
