#pragma once
// The WebRTC sender that reports each finished transfer to the analytics server, on the sender's
// thread, after the base class has counted it.
#include <memory>

#include "addons/Features/UsageReport.hpp"
#include "bases/webrtc/WebRTCManager.hpp"

namespace qvn::addons::features {

class EnhancedWebRTCManager : public webrtc::WebRTCManager {
 public:
  EnhancedWebRTCManager(std::shared_ptr<UsageReporter> reporter, server::WebRTCCallbacks callbacks);

  // The sender factory that builds this class.
  static server::WebRTCSenderFactory factory(std::shared_ptr<UsageReporter> reporter);

 protected:
  void handlePostDownloadActions(std::uint64_t bytesSent) override;

 private:
  std::shared_ptr<UsageReporter> reporter_;
};

}  // namespace qvn::addons::features
