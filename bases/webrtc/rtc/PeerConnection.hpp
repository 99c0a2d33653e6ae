#pragma once
// A WebRTC peer connection limited to what a file transfer needs: offer/answer, ICE candidates,
// one ordered reliable data channel. Callbacks fire on the stack's threads.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bases/webrtc/rtc/DataChannel.hpp"
#include "bases/webrtc/rtc/RtcTypes.hpp"

namespace qvn::rtc {

class PeerConnection {
 public:
  struct Config {
    std::vector<IceServer> iceServers;
    // How long local-description creation waits for ICE gathering to complete.
    std::chrono::milliseconds gatheringLimit{10000};
  };
  struct Callbacks {
    std::function<void(const Candidate&)> onLocalCandidate;
    std::function<void()> onGatheringComplete;
    // "new", "connecting", "connected", "disconnected", "failed" or "closed".
    std::function<void(const std::string&)> onConnectionState;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
  };
  // Result of creating the local description: the description, or an error text.
  using DescriptionDone = std::function<void(const Description&, const std::string& error)>;

  static std::shared_ptr<PeerConnection> create(const Config& config, Callbacks callbacks);

  virtual ~PeerConnection() = default;

  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label) = 0;
  // Creates an offer or an answer (whichever the signalling state calls for), sets it as the local
  // description and reports it once ICE gathering has completed (or the gathering limit passed).
  virtual void createLocalDescription(DescriptionDone done) = 0;
  // Blocking form of createLocalDescription; throws std::runtime_error on failure.
  Description createLocalDescription();
  // Throws std::runtime_error when the description does not parse or is refused.
  virtual void setRemoteDescription(const Description& description) = 0;
  virtual bool hasRemoteDescription() const = 0;
  // Throws std::invalid_argument for a line that does not parse, std::runtime_error when refused.
  virtual void addCandidate(const Candidate& candidate) = 0;
  virtual std::string connectionState() const = 0;
  // The largest message the peer accepts, from its SDP; 0 before the remote description is set.
  virtual std::size_t remoteMaxMessageSize() const = 0;
  virtual void close() = 0;
};

}  // namespace qvn::rtc
