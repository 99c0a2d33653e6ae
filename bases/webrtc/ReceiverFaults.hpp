#pragma once
// Faults the WebRTC receiver can be told to cause in itself, to exercise the HTTP fallback after a
// stalled channel, a failed ICE exchange or a connection that never delivers.
#include <cstdint>

namespace qvn::webrtc {

struct ReceiverFaults {
  static constexpr std::uint64_t STALL_AFTER_BYTES_DEFAULT = 50000;

  // Close the channel and fail the attempt once this many bytes have arrived (asks the sender to stall too).
  bool stall = false;
  std::uint64_t stallAfterBytes = STALL_AFTER_BYTES_DEFAULT;
  // Ask the offer route to fail, and use an unreachable STUN server.
  bool iceFailure = false;
  // Ignore the data channel and never poll candidates, so the connection time-out ends the attempt.
  bool connectionHang = false;

  bool any() const { return stall || iceFailure || connectionHang; }

  // The program's fault switches WEBRTC_CLI_SIMULATE_STALL, WEBRTC_CLI_STALL_AFTER_BYTES,
  // WEBRTC_CLI_SIMULATE_ICE_FAILURE and WEBRTC_CLI_SIMULATE_CONNECTION_HANG. They stay environment
  // variables because the end-to-end tests cause these failures in the real program, where no
  // in-process seam reaches; only the entry flow reads them.
  static ReceiverFaults fromEnvironment();
};

}  // namespace qvn::webrtc
