/*
 * Sends a file to each receiver over its own WebRTC data channel. createOffer registers a Peer and
 * a SendTask under a fresh id, the receiver's answer and candidates are applied to that peer, and
 * the channel's open event starts the transfer. From there pump sends a block and onDrainCheck
 * calls it again once the channel's buffer is empty, until finishStreaming sends "EOF" and waits
 * for the completion notice or a time-out. Tasks are worked on by one loop thread and need no
 * lock, while the peer map, the candidate queues and the client info are shared under mutex_.
 */
#include "bases/webrtc/WebRTCManager.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "bases/e2ee/E2EEManager.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/progress/Progress.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/ControlText.hpp"
#include "bases/webrtc/FrameEncryptorAt.hpp"
#include "bases/webrtc/IceServers.hpp"
#include "bases/webrtc/PeerId.hpp"
#include "bases/webrtc/WebRTCReceiver.hpp"
#include "bases/webrtc/rtc/PeerConnection.hpp"

namespace qvn::webrtc {
namespace {

const char* LOGGER = "WebRTCManager";

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger(LOGGER); }

// Reads a field as text whatever its JSON type: a string comes back without quotes, the number 5
// as "5", and a missing key, a null or a non-object as nothing. Callers can therefore parse
// receivedBytes in one way, whether it was sent as a number or as a string.
std::optional<std::string> textField(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Asks for the settings singleton only once it exists, so a manager used without it, or with a
// getter that throws, gets no bar.
bool useProgressBar() {
  try {
    return kernel::SettingsGetter::isConstructed() && kernel::SettingsGetter::getInstance().isCLIMode();
  } catch (const std::exception&) {
    return false;
  }
}

// Used when the caller gave no formatter; 1572864 bytes become "1.50 MB".
std::string defaultSize(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

// What the signalling side knows of one receiver. Lookups hand out a shared_ptr, so a caller can
// go on using the peer after cleanupPeer has taken it out of the map.
struct WebRTCManager::Peer {
  std::string id;
  std::shared_ptr<rtc::PeerConnection> connection;
  std::optional<ClientInfo> clientInfo;
  std::deque<nlohmann::ordered_json> candidates;  // guarded by the manager's mutex
  std::string connectionState = "new";            // loop thread
};

// The state of one transfer, kept from the offer until cleanupPeer. The phase moves forward
// through the enum, a failure or a cleanup jumps to Done, and the event handlers check it first so
// that late events do nothing.
struct WebRTCManager::SendTask {
  enum class Phase { WaitingForChannel, Streaming, DrainingForEof, WaitingForCompletion, Done };

  std::string peerId;
  std::shared_ptr<rtc::DataChannel> channel;
  std::string filePath;
  std::uint64_t fileSize = 0;
  SizeFormatter sizeFormatter;
  // Resume position in the plain file, in bytes; 0 sends the whole file.
  std::uint64_t offset = 0;
  // Borrowed from the caller and first used when the channel opens, so it must still exist then;
  // null means an unencrypted transfer.
  e2ee::E2EEManager* e2eeManager = nullptr;

  Phase phase = Phase::WaitingForChannel;
  // False from the moment a block is sent until the channel's buffered amount is seen at zero;
  // pump sends nothing while it is false.
  bool drained = true;
  // Remembers a completion notice that came before the transfer reached WaitingForCompletion.
  bool completionSignalled = false;
  bool pauseAfterBlock = false;
  std::unique_ptr<reader::SourceReader> reader;
  std::unique_ptr<reader::ChunkStream> stream;
  std::unique_ptr<e2ee::WebRTCStreamEncryptor> encryptor;
  std::unique_ptr<progress::Progress> progress;
  std::vector<std::uint8_t> block;
  // A position in the plain file rather than bytes on the wire: it starts at offset and grows by
  // the unencrypted block size.
  std::uint64_t sent = 0;
  std::size_t pieceLimit = MAX_MESSAGE_SIZE;
  util::LoopThread::TimerHandle pauseTimer;
  util::LoopThread::TimerHandle drainPoll;
  util::LoopThread::TimerHandle completionTimer;
  util::LoopThread::TimerHandle offerTimer;
};

// startTransfer calls this several times and relies on one value throughout: the alignment check,
// the frame index and the chunk reader must agree.
std::size_t WebRTCManager::CHUNK_SIZE() { return kernel::transferChunkSize(); }

std::chrono::milliseconds WebRTCManager::completionWaitSetting() {
  return kernel::webrtcSenderCompletionTimeoutSetting();
}

std::chrono::milliseconds WebRTCManager::offerTimeoutSetting() { return kernel::webrtcSenderOfferTimeoutSetting(); }

// An explicit setting wins. Otherwise a soft limit of 1024 descriptors gives 16, one of 128 gives
// 2 and is raised to 4, and an unlimited or unreadable limit gives 1024.
std::size_t WebRTCManager::maxPendingOffersSetting() {
  if (auto value = kernel::webrtcSenderMaxPendingOffersSetting()) return *value;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return std::max<std::size_t>(4, static_cast<std::size_t>(limit.rlim_cur / 64));
}

WebRTCManager::WebRTCManager(LoggerCallback loggerCallback, DownloadCallback downloadCallback,
                             ExceptionCallback exceptionCallback)
    : AsyncLoopExceptionMixin(LOGGER),
      iceServers(defaultIceServerUrls()),
      loggerCallback(std::move(loggerCallback)),
      downloadCallback(std::move(downloadCallback)),
      exceptionCallback(std::move(exceptionCallback)),
      completionWait_(completionWaitSetting()),
      offerTimeout_(offerTimeoutSetting()),
      maxPendingOffers_(maxPendingOffersSetting()) {
#ifdef QVN_HAVE_RTC
  // The stack's own warnings only show when our log level asks for debug output.
  rtc::setStackLogging(logger()->should_log(spdlog::level::debug));
#endif
  // The loop is created in the body, after the time-outs and limits its operations read; the gate
  // follows because it needs the loop.
  loop_ = std::make_unique<util::LoopThread>(
      [this](const std::string& context, std::exception_ptr error) { handleLoopException(context, error); });
  gate_ = std::make_shared<LoopGate>(*loop_);
}

WebRTCManager::~WebRTCManager() {
  // On the loop thread itself, waiting would block the very thread that has to do the work, so
  // this step is skipped there.
  if (loop_ && !loop_->onLoopThread()) {
    // Close what is still open on the loop, then stop it before the maps go away.
    auto done = std::make_shared<std::promise<void>>();
    // The promise is shared because the wait may give up after 5 seconds while the loop still
    // holds the lambda and sets the value later.
    auto future = done->get_future();
    if (loop_->post([this, done] {
          shutdownOnLoop();
          done->set_value();
        })) {
      future.wait_for(std::chrono::seconds(5));
    }
  }
  gate_->close();
  loop_.reset();
  // Connections closing below may still report their state; the closed gate drops it.
}

void WebRTCManager::print(const std::string& line) const {
  if (loggerCallback) {
    loggerCallback(line);
  } else {
    kernel::flushPrint(line);
  }
}

void WebRTCManager::handleRunAsyncError(const std::string& error) const {
  logger()->error("Error in runAsync: {}", error);
}

std::shared_ptr<WebRTCManager::Peer> WebRTCManager::peerOf(const std::string& peerId) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peerId);
  return it == peers_.end() ? nullptr : it->second;
}

// Takes no lock, so it may be called on the loop thread only.
std::shared_ptr<WebRTCManager::SendTask> WebRTCManager::taskOf(const std::string& peerId) const {
  auto it = sendFileTasks_.find(peerId);
  return it == sendFileTasks_.end() ? nullptr : it->second;
}

std::size_t WebRTCManager::peerCount() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

std::optional<ClientInfo> WebRTCManager::clientInfo(const std::string& peerId) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peerId);
  if (it == peers_.end()) return std::nullopt;
  return it->second->clientInfo;
}

// ---- signalling entry points (request threads) ----

nlohmann::ordered_json WebRTCManager::createOffer(const std::string& filePath, std::uint64_t fileSize,
                                                  SizeFormatter sizeFormatter, std::optional<std::string> browserHint,
                                                  std::uint64_t offset, e2ee::E2EEManager* e2eeManager) {
  // Everything is captured by value because the operation may still run after the request has
  // timed out and its arguments are gone. The promise is passed on rather than set here: the offer
  // is ready only when the stack reports its local description.
  return runAsync<nlohmann::ordered_json>([=, this](auto promise) {
    createOfferOnLoop(promise, filePath, fileSize, sizeFormatter, browserHint, offset, e2eeManager);
  });
}

std::string WebRTCManager::setAnswer(const nlohmann::json& data) {
  return runAsync<std::string>([this, data](auto promise) { promise->set_value(setAnswerOnLoop(data)); });
}

std::string WebRTCManager::addCandidate(const nlohmann::json& data) {
  return runAsync<std::string>([this, data](auto promise) { promise->set_value(addCandidateOnLoop(data)); });
}

std::string WebRTCManager::notifyDownloadComplete(const nlohmann::json& data) {
  return runAsync<std::string>([this, data](auto promise) { promise->set_value(notifyDownloadCompleteOnLoop(data)); });
}

// Hands out one candidate per call. Nothing means that the queue is empty for now; the end of
// gathering shows up as a queued entry whose candidate is "end-of-candidates".
std::optional<nlohmann::ordered_json> WebRTCManager::getCandidates(const std::string& peerId) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peerId);
  if (it == peers_.end()) throw std::invalid_argument("Unknown peerId: " + peerId);
  auto& queue = it->second->candidates;
  if (queue.empty()) return std::nullopt;
  auto candidate = std::move(queue.front());
  queue.pop_front();
  return candidate;
}

void WebRTCManager::closeWebRTC() {
  if (loop_->onLoopThread()) {
    // The last download's hook ends the share from here: the loop cannot wait for itself.
    loop_->post([this] { shutdownOnLoop(); });
    return;
  }
  try {
    runAsync<bool>(
        [this](auto promise) {
          shutdownOnLoop();
          promise->set_value(true);
        },
        std::chrono::seconds(5));
  } catch (const std::exception& e) {
    logger()->error("Error closing WebRTC connections: {}", e.what());
  }
}

// Unlike closeWebRTC, a call on the loop thread does the whole shutdown before it returns.
void WebRTCManager::shutdownWebRTC() {
  if (loop_->onLoopThread()) {
    shutdownOnLoop();
  } else {
    closeWebRTC();
  }
}

// ---- loop operations ----

void WebRTCManager::createOfferOnLoop(std::shared_ptr<std::promise<nlohmann::ordered_json>> promise,
                                      const std::string& filePath, std::uint64_t fileSize, SizeFormatter sizeFormatter,
                                      std::optional<std::string> browserHint, std::uint64_t offset,
                                      e2ee::E2EEManager* e2eeManager) {
#ifndef QVN_HAVE_RTC
  (void)promise, (void)filePath, (void)fileSize, (void)sizeFormatter, (void)browserHint, (void)offset,
      (void)e2eeManager;
  throw std::runtime_error("WebRTC is not available in this build");
#else
  // Errors thrown by this function are caught by runAsync's wrapper and reach the request thread
  // through the promise.
  if (shutDown_) throw std::runtime_error("WebRTC sender is shut down");
  // Only tasks whose channel has not opened count, so running transfers do not use up the limit.
  // With a limit of 16, the sixteenth waiting offer is still accepted and the seventeenth is
  // refused.
  const auto pending = std::count_if(sendFileTasks_.begin(), sendFileTasks_.end(), [](const auto& entry) {
    return entry.second->phase == SendTask::Phase::WaitingForChannel;
  });
  if (static_cast<std::size_t>(pending) >= maxPendingOffers_) {
    logger()->warn("Refusing an offer: {} offers are waiting for their receivers", pending);
    throw std::runtime_error("Too many pending WebRTC offers");
  }
  auto peer = std::make_shared<Peer>();
  peer->id = makePeerId();
  const std::string peerId = peer->id;

  rtc::PeerConnection::Config config;
  for (const auto& url : iceServers) config.iceServers.push_back({url, "", ""});
  rtc::PeerConnection::Callbacks callbacks;
  // Candidates go straight into the queue under the mutex instead of through the loop, so
  // getCandidates can see them while the loop is busy. Looking the peer up by id drops a candidate
  // that comes after the cleanup.
  callbacks.onLocalCandidate = [this, peerId](const rtc::Candidate& c) {
    nlohmann::ordered_json entry;
    entry["candidate"] = c.candidate;
    entry["sdpMid"] = c.sdpMid;
    entry["sdpMLineIndex"] = c.sdpMLineIndex;
    std::lock_guard lock(mutex_);
    if (auto it = peers_.find(peerId); it != peers_.end()) it->second->candidates.push_back(std::move(entry));
  };
  callbacks.onGatheringComplete = [this, peerId] {
    nlohmann::ordered_json entry;
    entry["candidate"] = "end-of-candidates";
    std::lock_guard lock(mutex_);
    if (auto it = peers_.find(peerId); it != peers_.end()) it->second->candidates.push_back(std::move(entry));
  };
  // The gate is captured as its own shared_ptr, so a late report reaches a live gate without
  // reading the manager's member.
  callbacks.onConnectionState = [this, gate = gate_, peerId](const std::string& state) {
    gate->post([this, peerId, state] { onConnectionState(peerId, state); });
  };
  peer->connection = rtc::PeerConnection::create(config, callbacks);

  {
    // The peer must be in the map before the local description is requested below, because a
    // candidate for an unknown id is dropped.
    std::lock_guard lock(mutex_);
    peers_[peerId] = peer;
  }
  nlohmann::ordered_json stats;
  stats["fileSize"] = fileSize;
  stats["offset"] = offset;
  peerStats_[peerId] = stats;

  auto task = std::make_shared<SendTask>();
  task->peerId = peerId;
  task->filePath = filePath;
  task->fileSize = fileSize;
  task->sizeFormatter = sizeFormatter;
  task->offset = offset;
  task->e2eeManager = e2eeManager;
  // The peer is already in the map but the task is not, so a failed channel has to be undone here
  // before the error travels on.
  try {
    task->channel = peer->connection->createDataChannel("filetransfer");
  } catch (...) {
    cleanupPeer(peerId);
    throw;
  }
  if (browserHint) {
    // The stack takes no hint about the receiving browser, and its transport only exists later.
    logger()->warn("Browser hint '{}' provided but SCTP transport not available for peer {}", *browserHint, peerId);
  }
  rtc::DataChannel::Callbacks channelCallbacks;
  channelCallbacks.onOpen = [this, gate = gate_, peerId] {
    gate->post([this, peerId] {
      // A second open event, or one that comes after the time-out has released the task, fails
      // this check and does nothing.
      if (auto t = taskOf(peerId); t && t->phase == SendTask::Phase::WaitingForChannel) {
        t->offerTimer.cancel();
        startTransfer(t);
      }
    });
  };
  channelCallbacks.onBufferedAmountLow = [this, gate = gate_, peerId] {
    // Never send from inside the stack's callback: it may run inside Send().
    gate->post([this, peerId] { onDrainCheck(peerId); });
  };
  channelCallbacks.onClosed = [this, gate = gate_, peerId] { gate->post([this, peerId] { onChannelClosed(peerId); }); };
  task->channel->setCallbacks(channelCallbacks);
  sendFileTasks_[peerId] = task;
  // A receiver that never answers (or whose connection never opens) releases the connection, its
  // sockets and its channel here rather than at the end of the share.
  task->offerTimer = loop_->after(offerTimeout_, [this, weak = std::weak_ptr<SendTask>(task)] {
    auto t = weak.lock();
    if (!t || t->phase != SendTask::Phase::WaitingForChannel) return;
    logger()->info("Peer {} did not connect within {} ms of its offer; releasing it", t->peerId, offerTimeout_.count());
    cleanupPeer(t->peerId);
  });

  // The description arrives through a callback, and the promise is answered from the loop. If the
  // request has timed out by then, the shared promise takes the value unread and the offer timer
  // releases the peer.
  peer->connection->createLocalDescription(
      [this, gate = gate_, promise, peerId](const rtc::Description& description, const std::string& error) {
        gate->post([this, promise, peerId, description, error] {
          if (!error.empty()) {
            cleanupPeer(peerId);
            promise->set_exception(std::make_exception_ptr(std::runtime_error(error)));
            return;
          }
          nlohmann::ordered_json offer;
          offer["type"] = description.type;
          offer["sdp"] = description.sdp;
          offer["peerId"] = peerId;
          promise->set_value(offer);
        });
      });
#endif
}

// Replies "skip" for an answer it cannot match to a peer and "OK" once the answer is handed to the
// connection; a missing sdp or type throws to the caller.
std::string WebRTCManager::setAnswerOnLoop(const nlohmann::json& data) {
  auto peerId = textField(data, "peerId");
  if (!peerId || peerId->empty()) {
    logger()->debug("Missing peerId in answer data");
    return "skip";
  }
  auto peer = peerOf(*peerId);
  if (!peer) {
    logger()->debug("setAnswer: Unknown peerId: {}", util::escapeControls(*peerId));
    return "skip";
  }
  // textField found an id, so data is an object here. The contains check is needed because
  // operator[] on a const json must not be given a missing key.
  ClientInfo info = ClientInfo::fromJson(data.contains("clientInfo") ? data["clientInfo"] : nlohmann::json());
  {
    // Stored before the remote description is applied, so that it is there when the channel opens
    // and startTransfer chooses its pacing.
    std::lock_guard lock(mutex_);
    peer->clientInfo = info;
  }
  logger()->info("Client info for peer {}: {} on {} ({})", *peerId, util::escapeControls(info.browser),
                 util::escapeControls(info.domain), info.isLocalConnection ? "Local" : "Remote");
  auto sdp = textField(data, "sdp");
  auto type = textField(data, "type");
  if (!sdp || !type) throw std::runtime_error("Answer without sdp or type");
  peer->connection->setRemoteDescription({*type, *sdp});
  return "OK";
}

std::string WebRTCManager::addCandidateOnLoop(const nlohmann::json& data) {
  auto peerId = textField(data, "peerId");
  if (!peerId || peerId->empty()) {
    logger()->debug("Missing peerId in candidate data");
    return "skip";
  }
  auto peer = peerOf(*peerId);
  if (!peer) {
    logger()->warn("addCandidate: Unknown peerId: {}", util::escapeControls(*peerId));
    return "skip";
  }
  // The state is the last one onConnectionState recorded; a connection that has ended takes no
  // more candidates.
  if (peer->connectionState == "closed" || peer->connectionState == "failed") return "skip";
  std::string line(util::asciiTrim(textField(data, "candidate").value_or("")));
  if (line.empty() || line == "end-of-candidates") return "skip";
  // WebRTC can apply a candidate only once the remote description is set. Nothing is kept for
  // later, so a receiver has to send its answer before its candidates.
  if (!peer->connection->hasRemoteDescription()) {
    logger()->warn("Candidate for peer {} arrived before the answer; dropped", *peerId);
    return "OK";
  }
  rtc::Candidate candidate;
  candidate.candidate = line;
  // A missing sdpMid becomes "0", while sdpMLineIndex keeps the struct's default unless the value
  // is a JSON integer.
  candidate.sdpMid = textField(data, "sdpMid").value_or("0");
  if (data.contains("sdpMLineIndex") && data["sdpMLineIndex"].is_number_integer()) {
    candidate.sdpMLineIndex = data["sdpMLineIndex"].get<int>();
  }
  peer->connection->addCandidate(candidate);
  return "OK";
}

// Logs the receiver's byte count and marks the receiver as done. The count decides nothing: with a
// short or unreadable one the transfer still completes.
std::string WebRTCManager::notifyDownloadCompleteOnLoop(const nlohmann::json& data) {
  auto peerId = textField(data, "peerId");
  if (!peerId || peerId->empty()) {
    logger()->debug("Missing peerId in download complete notification");
    return "skip";
  }
  if (!peerOf(*peerId)) {
    logger()->debug("notifyDownloadComplete: Unknown peerId: {}", util::escapeControls(*peerId));
    return "skip";
  }
  auto& stats = peerStats_[*peerId];
  if (auto received = textField(data, "receivedBytes")) {
    try {
      std::size_t used = 0;
      long long value = std::stoll(*received, &used);
      // stoll stops at the first character it cannot use, so the length check rejects "12abc" (2
      // of 5 characters used) and the sign check rejects "-1".
      if (used != received->size() || value < 0) throw std::invalid_argument(*received);
      auto bytes = static_cast<std::uint64_t>(value);
      stats["receivedBytes"] = bytes;
      std::uint64_t size = stats.value("fileSize", std::uint64_t{0});
      auto task = taskOf(*peerId);
      auto format = task && task->sizeFormatter ? task->sizeFormatter : SizeFormatter(defaultSize);
      if (bytes < size) {
        logger()->warn("Peer {} reported {} received ({} missing)", *peerId, format(bytes), format(size - bytes));
      } else {
        logger()->info("Peer {} reported {} received (expected {})", *peerId, format(bytes), format(size));
      }
    } catch (const std::exception&) {
      logger()->warn("Invalid receivedBytes value from peer {}: {}", *peerId, util::escapeControls(*received));
    }
  }
  if (auto task = taskOf(*peerId)) {
    // Set in whatever phase the task is. While blocks are still going out, the flag waits for
    // finishStreaming; only a task already waiting is completed from here.
    task->completionSignalled = true;
    if (task->phase == SendTask::Phase::WaitingForCompletion) {
      task->completionTimer.cancel();
      // The notice is answered first; the post-download hook may end the whole share.
      loop_->post([this, task] {
        // Checked again because a second notice or a shutdown may have finished the task since
        // this was posted; completing it twice would run the post-download hook twice.
        if (task->phase == SendTask::Phase::WaitingForCompletion) completeTransfer(task);
      });
    }
  }
  return "OK";
}

// Only "failed" and "closed" end a running transfer; "disconnected" is just recorded, since WebRTC
// can recover from it. Before streaming the offer timer deals with a dead peer, and after "EOF"
// the completion timer does.
void WebRTCManager::onConnectionState(const std::string& peerId, const std::string& state) {
  auto peer = peerOf(peerId);
  if (!peer) return;
  peer->connectionState = state;
  logger()->debug("Connection state of peer {}: {}", peerId, state);
  auto task = taskOf(peerId);
  // A transfer cannot drain into a dead connection: end it instead of waiting forever.
  if (task && (state == "failed" || state == "closed") &&
      (task->phase == SendTask::Phase::Streaming || task->phase == SendTask::Phase::DrainingForEof)) {
    failTransfer(task, std::make_exception_ptr(std::runtime_error("WebRTC connection " + state)));
  }
}

void WebRTCManager::onChannelClosed(const std::string& peerId) {
  auto task = taskOf(peerId);
  // A close after "EOF" is no error: the receiver may leave once it has everything, and its notice
  // or the completion timer ends the task.
  if (task && (task->phase == SendTask::Phase::Streaming || task->phase == SendTask::Phase::DrainingForEof)) {
    failTransfer(task, std::make_exception_ptr(std::runtime_error("Data channel closed")));
  }
}

// ---- the transfer ----

void WebRTCManager::startTransfer(const std::shared_ptr<SendTask>& task) {
  auto peer = peerOf(task->peerId);
  if (!peer) throw std::runtime_error("Invalid peer: " + task->peerId);
  std::optional<ClientInfo> info;
  {
    std::lock_guard lock(mutex_);
    info = peer->clientInfo;
  }
  if (info) {
    if (task->offset > 0) {
      logger()->info("Resuming file transfer from offset {} for {} browser on {}", task->offset,
                     util::escapeControls(info->browser), util::escapeControls(info->domain));
    } else {
      logger()->info("Starting file transfer for {} browser on {}", util::escapeControls(info->browser),
                     util::escapeControls(info->domain));
    }
    // The pause needs one of these two exact names and a local connection. It is decided once, so
    // client info that arrives later does not switch it on.
    task->pauseAfterBlock = (info->browser == "edge" || info->browser == "chrome") && info->isLocalConnection;
  } else if (task->offset > 0) {
    logger()->info("Resuming file transfer from offset {} (client info not yet available)", task->offset);
  } else {
    logger()->info("Starting file transfer (client info not yet available)");
  }

  try {
    handleStartDownloadActions(task->fileSize);
  } catch (const TransferRefused& e) {
    logger()->error("File transfer validation failed: {}", e.what());
    task->phase = SendTask::Phase::Done;
    return;
  }

  if (task->e2eeManager) {
    std::size_t chunk = CHUNK_SIZE();
    // With a block size of 1000, offset 3000 is accepted and becomes frame index 3 below, while
    // 3500 is refused.
    if (task->offset % chunk != 0) {
      // A frame index names a whole block; a resume inside a block has no index of its own.
      logger()->warn("Refusing encrypted transfer from offset {}: not a multiple of the block size {}", task->offset,
                     chunk);
      task->phase = SendTask::Phase::Done;
      if (!task->channel->sendText("ERROR")) logger()->debug("Failed to send ERROR message to data channel");
      cleanupAfterGrace(task->peerId);
      return;
    }
  }
  // Failures here (no reader, no encryptor) end the task quietly; the peer stays until shutdown.
  task->reader = reader::build(task->filePath);
  if (task->e2eeManager) {
    task->encryptor = createFrameEncryptorAt(*task->e2eeManager, task->reader->contentName(), task->fileSize,
                                             task->offset / CHUNK_SIZE());
  }
  // The stream starts at the offset the encryptor was positioned for; if the two differed, frame
  // indexes would no longer match their blocks.
  task->stream = task->reader->iterChunks(CHUNK_SIZE(), task->offset);
  task->progress = std::make_unique<progress::Progress>(
      task->fileSize, task->sizeFormatter, [this](const std::string& line) { print(line); }, 2.0, useProgressBar());
  // Counts the part the receiver already has, so that a resumed transfer does not start its
  // progress at zero.
  if (task->offset > 0) task->progress->update(task->offset);
  std::size_t remoteLimit = peer->connection->remoteMaxMessageSize();
  // A remote limit of 0 selects our own cap of 262144; 65536 is used as it is, and 1048576 is cut
  // down to 262144.
  task->pieceLimit = remoteLimit == 0 ? MAX_MESSAGE_SIZE : std::min(remoteLimit, MAX_MESSAGE_SIZE);
  task->sent = task->offset;
  task->drained = true;
  task->phase = SendTask::Phase::Streaming;
  // The first block has to be sent from here, since no drain event comes for a buffer that was
  // never filled.
  pump(task);
}

// Encrypts before splitting, so one frame may span several messages. With a piece limit of 262144,
// a frame of 600000 bytes goes out as 262144, 262144 and 75712.
void WebRTCManager::sendBlock(SendTask& task, const std::vector<std::uint8_t>& block) {
  const std::uint8_t* data = block.data();
  std::size_t size = block.size();
  crypto::Bytes frame;
  if (task.encryptor) {
    frame = task.encryptor->processChunk(crypto::ByteView(block.data(), block.size()));
    data = frame.data();
    size = frame.size();
  }
  // A message above the peer's limit would close the channel; receivers reassemble the pieces.
  for (std::size_t pos = 0; pos < size; pos += task.pieceLimit) {
    std::size_t n = std::min(task.pieceLimit, size - pos);
    if (!task.channel->sendBinary(data + pos, n)) throw std::runtime_error("Data channel is not open");
  }
}

// Sends at most one block per call and then returns to the loop. The next call comes from
// onDrainCheck or from the pause timer, so other peers get their turn in between.
void WebRTCManager::pump(const std::shared_ptr<SendTask>& task) {
  if (task->phase == SendTask::Phase::DrainingForEof) {
    if (task->drained) finishStreaming(task);
    return;
  }
  // A call during the pause returns without sending, and the timer's own callback calls again. If
  // the buffer has not emptied by then, onDrainCheck makes the call later.
  if (task->phase != SendTask::Phase::Streaming || !task->drained || task->pauseTimer.active()) return;
  try {
    // When the first read already yields nothing, "EOF" follows at once, because drained starts
    // out true.
    if (!task->stream->next(task->block)) {
      task->phase = SendTask::Phase::DrainingForEof;
      finishStreaming(task);
      return;
    }
    sendBlock(*task, task->block);
    task->sent += task->block.size();
    task->drained = false;
    task->progress->update(task->sent, false, "P2P direct");
    // The drained event is the normal wake-up; the poll only guards against a lost one.
    task->drainPoll.cancel();
    task->drainPoll = loop_->after(std::chrono::milliseconds(50), [this, id = task->peerId] { onDrainCheck(id); });
    if (task->pauseAfterBlock) {
      // Timers hold the task weakly: a task that owns its timers must not be owned by them.
      task->pauseTimer = loop_->after(CHROMIUM_LOCAL_PAUSE, [this, weak = std::weak_ptr<SendTask>(task)] {
        if (auto t = weak.lock()) pump(t);
      });
    }
  } catch (...) {
    failTransfer(task, std::current_exception());
  }
}

// Takes the id and not the task, so an event for a released peer finds nothing. The stack's event
// and the poll may both report the same block; once one has set drained, the other has no effect.
void WebRTCManager::onDrainCheck(const std::string& peerId) {
  auto task = taskOf(peerId);
  if (!task || task->drained) return;
  if (task->phase != SendTask::Phase::Streaming && task->phase != SendTask::Phase::DrainingForEof) return;
  // The real amount decides, not the event: a late one from an earlier block may arrive while the
  // next block is still queued. The poll is then armed again.
  if (task->channel->bufferedAmount() != 0) {
    task->drainPoll.cancel();
    task->drainPoll = loop_->after(std::chrono::milliseconds(50), [this, peerId] { onDrainCheck(peerId); });
    return;
  }
  task->drained = true;
  task->drainPoll.cancel();
  pump(task);
}

void WebRTCManager::finishStreaming(const std::shared_ptr<SendTask>& task) {
  if (!task->drained) return;
  try {
    // A failed "EOF" fails the transfer although every block was handed over, because the receiver
    // would not be told that the data is complete.
    if (!task->channel->sendText("EOF")) throw std::runtime_error("Data channel is not open");
    task->stream.reset();
    if (task->progress) task->progress->update(task->sent, true, "P2P direct");
    std::string total = task->sizeFormatter ? task->sizeFormatter(task->sent) : defaultSize(task->sent);
    print("Finish transfer " + total + " for [#" + task->peerId.substr(0, 5) +
          "], please wait for the recipient to finish downloading before you close the application..\n");
  } catch (...) {
    failTransfer(task, std::current_exception());
    return;
  }
  task->phase = SendTask::Phase::WaitingForCompletion;
  // The notice may have come before this phase was reached; without the flag the task would sit
  // out the whole completion time-out.
  if (task->completionSignalled) {
    completeTransfer(task);
    return;
  }
  // A receiver that never reports is treated as finished, so the post-download hook still runs and
  // the peer is released.
  task->completionTimer = loop_->after(completionWait_, [this, weak = std::weak_ptr<SendTask>(task)] {
    auto task = weak.lock();
    if (!task || task->phase != SendTask::Phase::WaitingForCompletion) return;
    logger()->warn("Timeout waiting for browser completion signal for peer {}, proceeding with cleanup", task->peerId);
    completeTransfer(task);
  });
}

// The peer is released before the hook runs, so a hook that ends the whole share finds nothing of
// this transfer left. An exception from the hook is logged and reported through failTransfer,
// whose delayed cleanup then finds no peer.
void WebRTCManager::completeTransfer(const std::shared_ptr<SendTask>& task) {
  task->phase = SendTask::Phase::Done;
  cleanupPeer(task->peerId);
  try {
    handlePostDownloadActions(task->sent);
  } catch (...) {
    failTransfer(task, std::current_exception());
  }
}

// Done is set first, so channel and connection events that follow the failure do not report it a
// second time.
void WebRTCManager::failTransfer(const std::shared_ptr<SendTask>& task, std::exception_ptr error) {
  task->phase = SendTask::Phase::Done;
  task->pauseTimer.cancel();
  task->drainPoll.cancel();
  task->completionTimer.cancel();
  logger()->error("Error sending file: {}", describeError(error));
  if (exceptionCallback) {
    // A std::exception from the reporter is only logged, so the attempt to send "ERROR" and the
    // cleanup still follow.
    try {
      exceptionCallback(error);
    } catch (const std::exception& e) {
      logger()->debug("Transfer error reporter failed: {}", e.what());
    }
  }
  try {
    if (!task->channel->sendText("ERROR")) throw std::runtime_error("channel not open");
  } catch (const std::exception& e) {
    logger()->debug("Failed to send ERROR message to data channel: {}", e.what());
  }
  cleanupAfterGrace(task->peerId);
}

void WebRTCManager::cleanupAfterGrace(const std::string& peerId) {
  // Closing the connection at once would drop the "ERROR" still on its way to the receiver.
  loop_->after(ERROR_GRACE, [this, peerId] { cleanupPeer(peerId); });
}

// Releases everything held for one id. It may run twice for the same id, for example from a
// shutdown and then from the grace timer; the second call finds no entries and changes nothing.
void WebRTCManager::cleanupPeer(const std::string& peerId) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peerId);
    if (it != peers_.end()) {
      peer = it->second;
      peers_.erase(it);
    }
  }
  if (auto it = sendFileTasks_.find(peerId); it != sendFileTasks_.end()) {
    // This copy keeps the task alive after the map has let go of it, while its timers and channel
    // are still being handled.
    auto task = it->second;
    sendFileTasks_.erase(it);
    if (task->phase != SendTask::Phase::Done) task->phase = SendTask::Phase::Done;
    task->pauseTimer.cancel();
    task->drainPoll.cancel();
    task->completionTimer.cancel();
    task->offerTimer.cancel();
    // The callbacks are emptied before the connection closes, so that our own close is not
    // reported back as a channel event.
    if (task->channel) task->channel->setCallbacks({});
  }
  peerStats_.erase(peerId);
  // Closed after the lock is released: the candidate callbacks take mutex_ too, and a std::mutex
  // cannot be locked twice by one thread.
  if (peer && peer->connection) {
    try {
      peer->connection->close();
    } catch (const std::exception& e) {
      logger()->debug("Error closing peer connection {}: {}", peerId, e.what());
    }
  }
}

void WebRTCManager::shutdownOnLoop() {
  // Set first, so that createOfferOnLoop refuses offers still waiting in the loop's queue.
  shutDown_ = true;
  // The ids are copied because cleanupPeer erases from both maps and locks mutex_; calling it
  // inside the loops below would break the iteration or deadlock. An id found in both maps is
  // listed twice, and its second cleanup does nothing.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, peer] : peers_) ids.push_back(id);
  }
  for (const auto& [id, task] : sendFileTasks_) ids.push_back(id);
  // Cancelled transfers end without "ERROR" and without being counted.
  for (const auto& id : ids) cleanupPeer(id);
  std::lock_guard lock(mutex_);
  peers_.clear();
  sendFileTasks_.clear();
  peerStats_.clear();
}

// The default accepts every transfer and ignores the size; an override refuses by throwing
// TransferRefused.
void WebRTCManager::handleStartDownloadActions(std::uint64_t) {}

void WebRTCManager::handlePostDownloadActions(std::uint64_t) {
  if (downloadCallback) downloadCallback();
}

// Passes the server's hooks in the constructor's order: print receives the status lines,
// onDownloadComplete runs after each completed transfer and onTransferError gets the exception of
// a failed one.
server::WebRTCSenderFactory webRTCManagerFactory() {
  return [](server::WebRTCCallbacks callbacks) -> std::shared_ptr<server::WebRTCSender> {
    return std::make_shared<WebRTCManager>(callbacks.print, callbacks.onDownloadComplete, callbacks.onTransferError);
  };
}

}  // namespace qvn::webrtc
