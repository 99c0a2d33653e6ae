#pragma once
// Internal: the stack's threads and its peer-connection factory, shared by every connection.
// Only rtc/*.cpp include this header (it pulls in the stack's own headers).
#include <memory>

#include "api/peer_connection_interface.h"
#include "rtc_base/thread.h"

namespace qvn::rtc {

class StackEngine {
 public:
  // The live engine, created on first use; it lasts while any connection holds it.
  static std::shared_ptr<StackEngine> acquire();
  ~StackEngine();
  StackEngine(const StackEngine&) = delete;
  StackEngine& operator=(const StackEngine&) = delete;

  webrtc::PeerConnectionFactoryInterface& factory() { return *factory_; }
  ::rtc::Thread& signalingThread() { return *signaling_; }

 private:
  StackEngine();
  std::unique_ptr<::rtc::Thread> network_;
  std::unique_ptr<::rtc::Thread> worker_;
  std::unique_ptr<::rtc::Thread> signaling_;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace qvn::rtc
