#pragma once
// The sharing side of a data-channel transfer: one peer connection and channel per receiver,
// signalling through the server's routes, the item streamed block by block with stop-and-wait
// flow control. All peer work runs on the manager's own loop thread.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/server/WebRTCSender.hpp"
#include "bases/util/LoopThread.hpp"
#include "bases/webrtc/AsyncLoopExceptionMixin.hpp"
#include "bases/webrtc/ClientInfo.hpp"
#include "bases/webrtc/LoopGate.hpp"

namespace qvn::e2ee {
class E2EEManager;
}

namespace qvn::webrtc {

// The start hook refuses a transfer.
class TransferRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request thread waited longer than runAsync's limit.
class RunAsyncTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebRTCManager : public server::WebRTCSender, public AsyncLoopExceptionMixin {
 public:
  using SizeFormatter = std::function<std::string(std::uint64_t)>;
  using LoggerCallback = std::function<void(const std::string&)>;
  using DownloadCallback = std::function<void()>;
  using ExceptionCallback = std::function<void(std::exception_ptr)>;

  static constexpr std::chrono::milliseconds RUN_ASYNC_TIMEOUT{15000};
  static constexpr std::chrono::milliseconds CHROMIUM_LOCAL_PAUSE{47};
  // How long a failed transfer's connection stays open so that "ERROR" reaches the receiver.
  static constexpr std::chrono::milliseconds ERROR_GRACE{1000};
  // Largest message we ever put on the channel, whatever the peer advertises.
  static constexpr std::size_t MAX_MESSAGE_SIZE = 262144;

  // The block size of every transfer (TRANSFER_CHUNK_SIZE).
  static std::size_t CHUNK_SIZE();

  explicit WebRTCManager(LoggerCallback loggerCallback = {}, DownloadCallback downloadCallback = {},
                         ExceptionCallback exceptionCallback = {});
  ~WebRTCManager() override;

  // Runs op on the loop and waits for the value it hands to the promise; errors and the time-out
  // are logged ("Error in runAsync: ...") and thrown to the caller.
  template <typename T>
  T runAsync(std::function<void(std::shared_ptr<std::promise<T>>)> op,
             std::chrono::milliseconds timeout = RUN_ASYNC_TIMEOUT);

  // Signalling, called from request threads (each runs on the loop through runAsync).
  nlohmann::ordered_json createOffer(const std::string& filePath, std::uint64_t fileSize,
                                     SizeFormatter sizeFormatter = {},
                                     std::optional<std::string> browserHint = std::nullopt, std::uint64_t offset = 0,
                                     e2ee::E2EEManager* e2eeManager = nullptr);
  std::string setAnswer(const nlohmann::json& data);
  std::string addCandidate(const nlohmann::json& data);
  std::string notifyDownloadComplete(const nlohmann::json& data);
  // The oldest queued local candidate of the peer, or nothing; std::invalid_argument
  // "Unknown peerId: <id>" for a peer it does not know. Runs on the calling thread.
  std::optional<nlohmann::ordered_json> getCandidates(const std::string& peerId);

  // Cancels every transfer and closes every connection (a loop operation).
  void shutdownWebRTC();
  // shutdownWebRTC through runAsync with a 5-second limit; errors are only logged. On the loop
  // thread itself it starts the shutdown and returns at once.
  void closeWebRTC() override;

  // Adds "/offer", "/answer", "/candidate" and "/complete" to a handler's tables.
  void registerRoutes(server::DownloadHandler& handler) override;

  // The completion wait of this manager: WEBRTC_SENDER_COMPLETION_TIMEOUT (seconds, a positive
  // number; tests shorten it) or DEFAULT_WEBRTC_SENDER_COMPLETION_WAIT. Read once, by the constructor.
  std::chrono::milliseconds completionWait() const { return completionWait_; }
  static std::chrono::milliseconds completionWaitSetting();
  // The offer time-out: WEBRTC_SENDER_OFFER_TIMEOUT (seconds, a positive number; tests shorten it)
  // or DEFAULT_WEBRTC_SENDER_OFFER_TIMEOUT. Read once, by the constructor.
  std::chrono::milliseconds offerTimeout() const { return offerTimeout_; }
  static std::chrono::milliseconds offerTimeoutSetting();
  // Offers whose channel has not opened yet, at most; beyond, an offer fails and the receiver falls
  // back to HTTP. Each holds several descriptors until it opens or times out, so a burst of offers
  // could otherwise take every descriptor the process may open. WEBRTC_SENDER_MAX_PENDING_OFFERS (a
  // positive whole number; tests lower it), else one per 64 descriptors of the soft open-file limit
  // (a pending offer was measured holding up to 18), at least 4. Read once, by the constructor.
  std::size_t maxPendingOffers() const { return maxPendingOffers_; }
  static std::size_t maxPendingOffersSetting();

  // ICE servers for new peer connections ("stun:host:port"); the public defaults unless changed.
  std::vector<std::string> iceServers;

  // Observation for tests and logs.
  std::size_t peerCount() const;
  std::optional<ClientInfo> clientInfo(const std::string& peerId) const;

 protected:
  // Runs before the first byte; throw TransferRefused to refuse the transfer.
  virtual void handleStartDownloadActions(std::uint64_t totalSize);
  // Runs after a completed transfer; calls downloadCallback. Subclasses extend it and call it.
  virtual void handlePostDownloadActions(std::uint64_t bytesSent);

  LoggerCallback loggerCallback;
  DownloadCallback downloadCallback;
  ExceptionCallback exceptionCallback;

 private:
  struct Peer;
  struct SendTask;

  void createOfferOnLoop(std::shared_ptr<std::promise<nlohmann::ordered_json>> promise, const std::string& filePath,
                         std::uint64_t fileSize, SizeFormatter sizeFormatter, std::optional<std::string> browserHint,
                         std::uint64_t offset, e2ee::E2EEManager* e2eeManager);
  std::string setAnswerOnLoop(const nlohmann::json& data);
  std::string addCandidateOnLoop(const nlohmann::json& data);
  std::string notifyDownloadCompleteOnLoop(const nlohmann::json& data);
  void shutdownOnLoop();

  // The transfer task, driven by channel events on the loop.
  void startTransfer(const std::shared_ptr<SendTask>& task);
  void pump(const std::shared_ptr<SendTask>& task);
  void onDrainCheck(const std::string& peerId);
  void sendBlock(SendTask& task, const std::vector<std::uint8_t>& block);
  void finishStreaming(const std::shared_ptr<SendTask>& task);
  void completeTransfer(const std::shared_ptr<SendTask>& task);
  void failTransfer(const std::shared_ptr<SendTask>& task, std::exception_ptr error);
  void onConnectionState(const std::string& peerId, const std::string& state);
  void onChannelClosed(const std::string& peerId);
  std::shared_ptr<SendTask> taskOf(const std::string& peerId) const;
  std::shared_ptr<Peer> peerOf(const std::string& peerId) const;
  void cleanupPeer(const std::string& peerId);
  void cleanupAfterGrace(const std::string& peerId);
  void print(const std::string& line) const;
  void handleRunAsyncError(const std::string& error) const;

  mutable std::mutex mutex_;  // peers_ and the candidate queues are read by request threads
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  // Loop thread only.
  std::map<std::string, std::shared_ptr<SendTask>> sendFileTasks_;
  std::map<std::string, nlohmann::ordered_json> peerStats_;
  bool shutDown_ = false;
  std::chrono::milliseconds completionWait_;
  std::chrono::milliseconds offerTimeout_;
  std::size_t maxPendingOffers_;
  // Stopped explicitly in the destructor, before anything above goes away.
  std::unique_ptr<util::LoopThread> loop_;
  // The stack's callbacks reach the loop only through this, closed before the loop stops.
  std::shared_ptr<LoopGate> gate_;
};

// The factory the sharing server calls; wires the server's printer and hooks in.
server::WebRTCSenderFactory webRTCManagerFactory();

template <typename T>
T WebRTCManager::runAsync(std::function<void(std::shared_ptr<std::promise<T>>)> op, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  std::string failure;
  if (loop_->onLoopThread()) {
    failure = "runAsync called on the loop thread";
  } else if (!loop_->post([op, promise] {
               try {
                 op(promise);
               } catch (...) {
                 try {
                   promise->set_exception(std::current_exception());
                 } catch (const std::future_error&) {
                   // the operation had already answered
                 }
               }
             })) {
    failure = "WebRTC loop is not running";
  } else if (future.wait_for(timeout) != std::future_status::ready) {
    failure = "Timed out after " + std::to_string(timeout.count() / 1000) + " seconds";
  }
  if (!failure.empty()) {
    handleRunAsyncError(failure);
    throw RunAsyncTimeout(failure);
  }
  try {
    return future.get();
  } catch (const std::exception& e) {
    handleRunAsyncError(e.what());
    throw;
  }
}

}  // namespace qvn::webrtc
