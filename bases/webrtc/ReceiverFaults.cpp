#include "bases/webrtc/ReceiverFaults.hpp"

#include "bases/kernel/Env.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn {

ReceiverFaults ReceiverFaults::fromEnvironment() {
  ReceiverFaults faults;
  faults.stall = isEnvTrue("WEBRTC_CLI_SIMULATE_STALL");
  if (const auto raw = getEnv("WEBRTC_CLI_STALL_AFTER_BYTES")) {
    if (const auto parsed = parseWholeNumber(*raw); parsed && *parsed >= 0) {
      faults.stallAfterBytes = static_cast<std::uint64_t>(*parsed);
    }
  }
  faults.iceFailure = isEnvTrue("WEBRTC_CLI_SIMULATE_ICE_FAILURE");
  faults.connectionHang = isEnvTrue("WEBRTC_CLI_SIMULATE_CONNECTION_HANG");
  const bool noFallback = isEnvTrue("DISABLE_HTTP_FALLBACK");
  if (faults.any() || noFallback) {
    getLogger("WebRTCDownloader")
        ->debug("Debug switches: WEBRTC_CLI_SIMULATE_STALL={} (after {} bytes), WEBRTC_CLI_SIMULATE_ICE_FAILURE={}, "
                "WEBRTC_CLI_SIMULATE_CONNECTION_HANG={}, DISABLE_HTTP_FALLBACK={}",
                faults.stall, faults.stallAfterBytes, faults.iceFailure, faults.connectionHang, noFallback);
  }
  return faults;
}

}  // namespace qvn
