/*
 * Adds an analytics event to the end of each WebRTC transfer, and offers a factory whose senders
 * share one reporter.
 */
#include "addons/Features/EnhancedWebRTCManager.hpp"

namespace qvn::addons::features {

EnhancedWebRTCManager::EnhancedWebRTCManager(std::shared_ptr<UsageReporter> reporter, server::WebRTCCallbacks callbacks)
    : webrtc::WebRTCManager(callbacks.print, callbacks.onDownloadComplete, callbacks.onTransferError),
      reporter_(std::move(reporter)) {}

server::WebRTCSenderFactory EnhancedWebRTCManager::factory(std::shared_ptr<UsageReporter> reporter) {
  return [reporter](server::WebRTCCallbacks callbacks) -> std::shared_ptr<server::WebRTCSender> {
    return std::make_shared<EnhancedWebRTCManager>(reporter, std::move(callbacks));
  };
}

void EnhancedWebRTCManager::handlePostDownloadActions(std::uint64_t bytesSent) {
  webrtc::WebRTCManager::handlePostDownloadActions(bytesSent);
  // There is no tunnel domain here, so the event text starts with ": " and no usage is posted to
  // the service.
  reporter_->trackDownloadUmamiEvent("P2P WebRTC download", "", bytesSent);
}

}  // namespace qvn::addons::features
