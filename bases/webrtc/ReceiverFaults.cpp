#include "bases/webrtc/ReceiverFaults.hpp"

#include "bases/kernel/Settings.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn {

ReceiverFaults ReceiverFaults::fromEnvironment() {
  ReceiverFaults faults;
  faults.stall = webrtcCliSimulateStallSetting();
  faults.stallAfterBytes = webrtcCliStallAfterBytesSetting().value_or(faults.stallAfterBytes);
  faults.iceFailure = webrtcCliSimulateIceFailureSetting();
  faults.connectionHang = webrtcCliSimulateConnectionHangSetting();
  const bool noFallback = disableHTTPFallbackSetting();
  if (faults.any() || noFallback) {
    getLogger("WebRTCDownloader")
        ->debug("Debug switches: WEBRTC_CLI_SIMULATE_STALL={} (after {} bytes), WEBRTC_CLI_SIMULATE_ICE_FAILURE={}, "
                "WEBRTC_CLI_SIMULATE_CONNECTION_HANG={}, DISABLE_HTTP_FALLBACK={}",
                faults.stall, faults.stallAfterBytes, faults.iceFailure, faults.connectionHang, noFallback);
  }
  return faults;
}

}  // namespace qvn
