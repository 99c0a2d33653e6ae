// Our PeerConnection on top of the stack's peer connection proxy.
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "rtc_base/ref_counted_object.h"

#include "bases/webrtc/rtc/PeerConnection.hpp"
#include "bases/webrtc/rtc/StackDataChannel.hpp"
#include "bases/webrtc/rtc/StackEngine.hpp"

namespace qvn::rtc {
namespace {

// Passes the outcome on as text, where an empty string means success; DescriptionState::finish
// uses the same convention.
class LocalDescriptionObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit LocalDescriptionObserver(std::function<void(std::string)> done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    done_(error.ok() ? std::string() : std::string(error.message()));
  }

 private:
  std::function<void(std::string)> done_;
};

class RemoteDescriptionObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    result_.set_value(error.ok() ? std::string() : std::string(error.message()));
  }
  // Can be called once only, since a promise hands out a single future.
  std::future<std::string> result() { return result_.get_future(); }

 private:
  std::promise<std::string> result_;
};

// The pending local description, shared with the stack's asynchronous callbacks so that they
// never touch a connection object that is already gone.
struct DescriptionState {
  std::mutex mutex;
  PeerConnection::DescriptionDone done;
  // True once the stack has accepted the local description; until then the end of gathering must
  // not finish the request.
  bool descriptionSet = false;
  // Counts calls of finish, so that a delayed timer can tell whether its request is already over.
  unsigned generation = 0;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;

  // Ends the pending request with an error, or with the current local description when the text is
  // empty. Several events can race to get here: the first takes the callback, later ones find none
  // and return.
  void finish(const std::string& error) {
    PeerConnection::DescriptionDone callback;
    ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
    {
      std::lock_guard lock(mutex);
      callback = std::move(done);
      // A moved-from std::function has an unspecified state, so it is cleared explicitly for the
      // test below to work.
      done = nullptr;
      ++generation;
      connection = pc;
    }
    if (!callback) return;
    Description description;
    if (error.empty() && connection) {
      // Read after the lock is released: the call may wait for the signalling thread, whose own
      // callbacks take the same mutex.
      if (const auto* local = connection->local_description()) {
        description.type = webrtc::SdpTypeToString(local->GetType());
        local->ToString(&description.sdp);
      }
    }
    // Success without any SDP is turned into an error, so the receiver of the callback can rely on
    // an empty error meaning a usable description.
    callback(description, error.empty() && description.sdp.empty() ? "no local description" : error);
  }
};

class StackPeerConnection final : public PeerConnection, private webrtc::PeerConnectionObserver {
 public:
  StackPeerConnection(const Config& config, Callbacks callbacks)
      : engine_(StackEngine::acquire()), callbacks_(std::move(callbacks)), gatheringLimit_(config.gatheringLimit) {
    webrtc::PeerConnectionInterface::RTCConfiguration rtcConfig;
    rtcConfig.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& server : config.iceServers) {
      webrtc::PeerConnectionInterface::IceServer ice;
      ice.urls.push_back(server.url);
      ice.username = server.username;
      ice.password = server.password;
      rtcConfig.servers.push_back(ice);
    }
    // From here on the stack knows this object as its observer; callbacks_ is already filled in by
    // the initialiser list.
    webrtc::PeerConnectionDependencies deps(this);
    auto result = engine_->factory().CreatePeerConnectionOrError(rtcConfig, std::move(deps));
    if (!result.ok()) {
      throw std::runtime_error(std::string("Cannot create peer connection: ") + result.error().message());
    }
    pc_ = result.MoveValue();
    std::lock_guard lock(state_->mutex);
    state_->pc = pc_;
  }

  ~StackPeerConnection() override {
    // The stack reports state changes from its own threads, also while closing: from here on
    // they find no callbacks, and the last one has returned before the members go away.
    {
      std::lock_guard lock(callbackMutex_);
      callbacks_ = {};
    }
    // A pending createLocalDescription still gets its error from this call, because its callback
    // lives in state_ and not in the callbacks just cleared.
    close();
    pc_ = nullptr;
    // The empty call gets its turn only after the signalling thread has left the callback it may
    // be running. It is skipped on that thread itself, where there is no other callback to wait
    // for.
    if (!engine_->signalingThread().IsCurrent()) engine_->signalingThread().BlockingCall([] {});
  }

  std::shared_ptr<DataChannel> createDataChannel(const std::string& label) override {
    webrtc::DataChannelInit init;
    // Retransmission limits are left unset, which makes the channel reliable as well as ordered.
    init.ordered = true;
    auto result = pc_->CreateDataChannelOrError(label, &init);
    if (!result.ok()) {
      throw std::runtime_error(std::string("Cannot create data channel: ") + result.error().message());
    }
    return std::make_shared<StackDataChannel>(engine_, result.MoveValue());
  }

  // The request ends through finish on whichever comes first: an error, gathering found complete
  // or completing later, the time limit, or close. There is room for one pending callback, so let
  // a request report before starting the next.
  void createLocalDescription(DescriptionDone done) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->done = std::move(done);
      state_->descriptionSet = false;
    }
    // The observer gets copies and the shared state instead of this, as it may run after the
    // connection object is destroyed.
    auto state = state_;
    auto limit = gatheringLimit_;
    auto* signaling = &engine_->signalingThread();
    auto observer = ::rtc::make_ref_counted<LocalDescriptionObserver>([state, limit, signaling](std::string error) {
      if (!error.empty()) {
        state->finish(error);
        return;
      }
      unsigned generation;
      ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
      {
        std::lock_guard lock(state->mutex);
        // Set before the gathering state is checked. If gathering ended earlier, the check below
        // finishes the request; if it ends later, OnIceGatheringChange sees the flag and does so.
        state->descriptionSet = true;
        generation = state->generation;
        pc = state->pc;
      }
      if (pc && pc->ice_gathering_state() == webrtc::PeerConnectionInterface::kIceGatheringComplete) {
        state->finish("");
        return;
      }
      // Gathering can take long where STUN servers do not answer; the candidates found so far
      // are in the description and later ones still arrive through onLocalCandidate.
      signaling->PostDelayedTask(
          [state, generation] {
            {
              std::lock_guard lock(state->mutex);
              // With generation 0 noted, gathering that completes in time raises it to 1; the
              // timer then finds 0 != 1 and leaves a newer request alone. The lock is released
              // before finish, which takes the same mutex.
              if (generation != state->generation) return;
            }
            state->finish("");
          },
          webrtc::TimeDelta::Millis(limit.count()));
    });
    // This form lets the stack create the offer or answer itself and set it in one step.
    pc_->SetLocalDescription(observer);
  }

  // Blocks until the stack has accepted or refused the description. The observer is called on the
  // signalling thread, so call this from another thread.
  void setRemoteDescription(const Description& description) override {
    auto type = webrtc::SdpTypeFromString(description.type);
    if (!type) throw std::runtime_error("Unknown description type: " + description.type);
    webrtc::SdpParseError parseError;
    auto parsed = webrtc::CreateSessionDescription(*type, description.sdp, &parseError);
    if (!parsed) throw std::runtime_error("Cannot parse SDP: " + parseError.description);
    auto observer = ::rtc::make_ref_counted<RemoteDescriptionObserver>();
    auto result = observer->result();
    pc_->SetRemoteDescription(std::move(parsed), observer);
    std::string error = result.get();
    if (!error.empty()) throw std::runtime_error("Cannot set remote description: " + error);
    // Stored only for an accepted description, and before hasRemote_, so a thread that sees the
    // flag also sees the size. That tells the two meanings of 0 apart: not known yet, or no limit
    // stated by the peer.
    remoteMaxMessageSize_ = parseMaxMessageSize(description.sdp);
    hasRemote_ = true;
  }

  bool hasRemoteDescription() const override { return hasRemote_; }

  void addCandidate(const Candidate& candidate) override {
    webrtc::SdpParseError parseError;
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(
        webrtc::CreateIceCandidate(candidate.sdpMid, candidate.sdpMLineIndex, candidate.candidate, &parseError));
    if (!parsed) throw std::invalid_argument("Cannot parse ICE candidate: " + parseError.description);
    // The stack refuses candidates while there is no remote description, so setRemoteDescription
    // has to come first. It does not take ownership of the parsed candidate, which is freed here.
    if (!pc_->AddIceCandidate(parsed.get())) throw std::runtime_error("ICE candidate refused");
  }

  std::string connectionState() const override {
    return std::string(webrtc::PeerConnectionInterface::AsString(pc_->peer_connection_state()));
  }

  std::size_t remoteMaxMessageSize() const override { return remoteMaxMessageSize_; }

  void close() override {
    // Both users and the destructor call this; the exchange lets only the first call through.
    if (closed_.exchange(true)) return;
    pc_->Close();
    // Has to come before the lock below, since finish takes the same mutex and it is not
    // recursive.
    state_->finish("peer connection closed");
    std::lock_guard lock(state_->mutex);
    // Callbacks that still hold the shared state find no connection from now on, and the state no
    // longer keeps the stack's object alive.
    state_->pc = nullptr;
  }

 private:
  // Stack callbacks (signalling thread).
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    // The channel gets its own share of the engine, so the threads last even if it outlives this
    // connection.
    if (auto fire = callbacks().onDataChannel) fire(std::make_shared<StackDataChannel>(engine_, channel));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    Candidate out;
    candidate->ToString(&out.candidate);
    out.sdpMid = candidate->sdp_mid();
    out.sdpMLineIndex = candidate->sdp_mline_index();
    if (auto fire = callbacks().onLocalCandidate) fire(out);
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    if (auto fire = callbacks().onGatheringComplete) fire();
    bool ready;
    {
      std::lock_guard lock(state_->mutex);
      // False means the description is still being set; its observer will then find gathering
      // complete and finish the request itself.
      ready = state_->descriptionSet;
    }
    if (ready) state_->finish("");
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    if (auto fire = callbacks().onConnectionState) {
      fire(std::string(webrtc::PeerConnectionInterface::AsString(state)));
    }
  }

  // A copy, so that a callback running while the connection is destroyed keeps what it calls.
  Callbacks callbacks() {
    std::lock_guard lock(callbackMutex_);
    return callbacks_;
  }

  // Declared first and so released last, after the members that depend on its threads.
  std::shared_ptr<StackEngine> engine_;
  // Guards callbacks_ only; the pending description has its own mutex in state_.
  std::mutex callbackMutex_;
  Callbacks callbacks_;
  std::chrono::milliseconds gatheringLimit_;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::shared_ptr<DescriptionState> state_ = std::make_shared<DescriptionState>();
  std::atomic<bool> hasRemote_{false};
  std::atomic<std::size_t> remoteMaxMessageSize_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<PeerConnection> PeerConnection::create(const Config& config, Callbacks callbacks) {
  return std::make_shared<StackPeerConnection>(config, std::move(callbacks));
}

// Waits on a future for the asynchronous form, and get rethrows a failure as std::runtime_error.
// Don't call it on the signalling thread, which has to stay free to deliver the result.
Description PeerConnection::createLocalDescription() {
  // Shared because std::function needs a copyable callable and a promise can only be moved. It is
  // set once, as finish hands out each callback a single time.
  auto promise = std::make_shared<std::promise<Description>>();
  auto future = promise->get_future();
  createLocalDescription([promise](const Description& description, const std::string& error) {
    if (error.empty()) {
      promise->set_value(description);
    } else {
      promise->set_exception(std::make_exception_ptr(std::runtime_error(error)));
    }
  });
  return future.get();
}

}  // namespace qvn::rtc
