/*
 * Fills a ReceiverFaults value from the kernel settings and writes one debug line when a fault or
 * the disabled HTTP fallback is set.
 */
#include "bases/webrtc/ReceiverFaults.hpp"

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"

namespace qvn::webrtc {

ReceiverFaults ReceiverFaults::fromEnvironment() {
  ReceiverFaults faults;
  faults.stall = kernel::webrtcCliSimulateStallSetting();
  // With the setting unset, value_or keeps the struct's own default of 50000 bytes.
  faults.stallAfterBytes = kernel::webrtcCliStallAfterBytesSetting().value_or(faults.stallAfterBytes);
  faults.iceFailure = kernel::webrtcCliSimulateIceFailureSetting();
  faults.connectionHang = kernel::webrtcCliSimulateConnectionHangSetting();
  const bool noFallback = kernel::disableHTTPFallbackSetting();
  // stallAfterBytes alone does not trigger the log, since any() looks only at the three flags.
  if (faults.any() || noFallback) {
    kernel::getLogger("WebRTCDownloader")
        ->debug(
            "Debug switches: WEBRTC_CLI_SIMULATE_STALL={} (after {} bytes), WEBRTC_CLI_SIMULATE_ICE_FAILURE={}, "
            "WEBRTC_CLI_SIMULATE_CONNECTION_HANG={}, DISABLE_HTTP_FALLBACK={}",
            faults.stall, faults.stallAfterBytes, faults.iceFailure, faults.connectionHang, noFallback);
  }
  return faults;
}

}  // namespace qvn::webrtc
