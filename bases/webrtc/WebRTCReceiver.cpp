/*
 * Receives a file over a WebRTC data channel and writes it to disk, decrypting on the way when the
 * request carries e2ee settings. download() starts run() on its own thread, which picks the output
 * path and resume offset, fetches the offer, sends the answer, then waits in short slices for
 * completion, error, cancellation or time-out. Peer connection callbacks do no work themselves:
 * they post to the downloader's loop thread or queue a candidate for a worker. File and transfer
 * state stay on that loop once the connection exists, and two one-shot signals report the outcome
 * back to run(). From the creation of the peer connection onward, every way out of run() goes
 * through cleanup().
 */
#include "bases/webrtc/WebRTCReceiver.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "bases/downloader/HttpClient.hpp"
#include "bases/downloader/OutputFile.hpp"
#include "bases/e2ee/WebRTCStreamDecryptor.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/util/ControlText.hpp"
#include "bases/util/FormatSize.hpp"
#include "bases/webrtc/AsyncLoopExceptionMixin.hpp"
#include "bases/webrtc/IceServers.hpp"
#include "bases/webrtc/rtc/PeerConnection.hpp"

namespace qvn::webrtc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* POSTFIX = "WebRTC P2P";

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("WebRTCReceiver"); }

// 1048576 -> "1,048,576"
std::string withThousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Digits are taken from the right, so a comma goes in front of a finished group of three only
    // when another digit follows: 1048576 gets one before the 8 and one before the 1, while 100000
    // becomes 100,000 with no leading comma.
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return out;
}

// Ignores the result of fclose, so code that must report a close error releases the handle first
// and closes it by hand, as failDownload and onText do.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using OutputFileHandle = std::unique_ptr<std::FILE, FileCloser>;

// A one-shot signal any thread raises and the attempt waits for.
class OneShot {
 public:
  // The signal is never lowered again, so raising it twice is harmless and a waiter that arrives
  // late still sees it.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    cv_.notify_all();
  }
  bool raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  // Waits for this or the other signal.
  static void waitEither(OneShot& a, OneShot& b, std::chrono::milliseconds limit) {
    // The thread sleeps on a's condition only. Raising b does not wake it by itself, so whoever
    // raises b must also call b.notifyPeer(a); otherwise the wait lasts until the limit.
    std::unique_lock lock(a.mutex_);
    a.cv_.wait_for(lock, limit, [&] { return a.raised_ || b.raisedUnlocked(); });
  }
  // Wakes threads sleeping on the other signal without raising it. Taking the other's mutex keeps
  // the notification from falling between a waiter's check and its sleep.
  void notifyPeer(OneShot& other) {
    std::lock_guard lock(other.mutex_);
    other.cv_.notify_all();
  }

 private:
  bool raisedUnlocked() { return raised_; }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// A background thread that can be abandoned after a bounded wait.
class Worker {
 public:
  template <typename F>
  void start(F body) {
    // std::thread has no timed join, so a promise set as the last step of the body stands in for
    // one. It is shared with the thread because a detached thread may set it after the Worker is
    // gone.
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    // A Worker must not be started again before finish() has joined or detached it: assigning to a
    // std::thread that is still joinable terminates the process.
    thread_ = std::thread([body = std::move(body), done]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        logger()->debug("Background task ended: {}", e.what());
      }
      done->set_value();
    });
  }
  // True when the thread ended within the limit (it is then joined), false when it was left running.
  bool finish(std::chrono::milliseconds limit) {
    // Covers a worker that was never started or is already finished, so cleanup can call this
    // without knowing how far the attempt got.
    if (!thread_.joinable()) return true;
    if (done_.wait_for(limit) == std::future_status::ready) {
      thread_.join();
      return true;
    }
    // After this the thread can no longer be joined, and a later finish() returns true although
    // the body may still be running.
    thread_.detach();
    return false;
  }
  // Destroying a joinable std::thread would terminate the process, so a body that is still running
  // is detached here.
  ~Worker() { finish(0ms); }

 private:
  std::thread thread_;
  std::future<void> done_;
};

// One attempt. The control flow runs on its own thread; channel events and the output file
// live on the downloader's loop thread.
class ReceiveAttempt : public std::enable_shared_from_this<ReceiveAttempt> {
 public:
  ReceiveAttempt(downloader::DataChannelContext& context, const downloader::DataChannelRequest& request,
                 const ReceiverFaults& faults)
      : context_(context), request_(request), faults_(faults), authHeaders_(context.authHeaders()) {}

  std::string run();
  // Sets a flag that run() tests between its steps. The wait's own condition does not include the
  // flag, so during the transfer it takes effect on the next pass of the loop, which waits at most
  // 100 ms.
  void cancel() {
    cancelled_ = true;
    completion_.notifyPeer(error_);
    error_.notifyPeer(completion_);
  }

 private:
  // Loop-thread context of the transfer.
  struct Transfer {
    // Starts at the resume offset and counts bytes written after decryption, so it compares
    // directly with size_.
    std::uint64_t bytesReceived = 0;
    // Doubles as the "accepting data" state: binary messages are dropped while it is null.
    OutputFileHandle outputFile;
    bool stallSimulated = false;
    // Keeps the first failure; later ones are usually consequences of it.
    std::string error;
    // Set by the first binary message, not by the channel opening; run() then switches off the
    // connection time-out.
    bool downloadStarted = false;
    std::unique_ptr<e2ee::WebRTCStreamDecryptor> streamDecryptor;
  };

  // Runs fn on the loop thread and waits for it (the progress reporter is only touched there).
  template <typename F>
  void onLoop(F fn) {
    // Blocking until fn is done is what lets callers capture locals by reference. An exception
    // from fn travels through the promise and is rethrown in the caller. Call this from the
    // attempt's thread: on the loop thread it would wait for a task queued behind itself.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto self = shared_from_this();
    bool posted = context_.loop().submit([fn, done] {
      try {
        fn();
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    // A loop that refuses the task will not run it, so fn runs on the calling thread instead of
    // leaving the caller waiting forever.
    if (!posted) {
      fn();
      return;
    }
    future.get();
  }
  void post(std::function<void()> fn) {
    auto self = shared_from_this();
    // The captured pointer keeps the attempt alive while the task is queued. closed_ is tested
    // when the task runs, not when it is posted, so events overtaken by cleanup do nothing.
    context_.loop().submit([self, fn = std::move(fn)] {
      if (!self->closed_) fn();
    });
  }
  void status(const char* text) {
    onLoop([this, text] { context_.setProgressStatus(text); });
  }
  void checkCancelled() const {
    if (cancelled_) throw kernel::UserInterrupt();
  }

  void setupDataChannelHandling(std::shared_ptr<rtc::DataChannel> channel);
  void onBinary(const std::vector<std::uint8_t>& data);
  void onText(const std::string& text);
  void failDownload(const std::string& error);
  void pumpLocalCandidate(nlohmann::json body);
  void pollRemoteIceCandidates();
  void notifyCompletionSafely();
  void cleanup();

  downloader::DataChannelContext& context_;
  downloader::DataChannelRequest request_;
  ReceiverFaults faults_;
  // Copied at construction so that the completion notice can be sent without the context.
  util::HeaderList authHeaders_;
  std::string peerId_;
  fs::path outputPath_;
  std::uint64_t size_ = 0;
  // Offset at which the transfer resumes, 0 for a fresh one; fixed before the peer connection is
  // created.
  std::uint64_t position_ = 0;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> channel_;  // loop thread
  Transfer transfer_;                          // loop thread
  OneShot completion_;
  OneShot error_;
  std::atomic<bool> cancelled_{false};
  // Set on the loop thread as the first act of the final cleanup task; posted tasks that run later
  // are skipped.
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopPolling_{false};

  // Local candidates go out in order from one worker.
  std::mutex pumpMutex_;
  std::condition_variable pumpCv_;
  std::deque<nlohmann::json> pumpQueue_;
  // Guarded by pumpMutex_, like the queue.
  bool pumpStop_ = false;
  Worker pump_;
  Worker poll_;
  Worker completionTask_;
};

void ReceiveAttempt::failDownload(const std::string& error) {
  // The text is stored before the signal is raised, because run() reads it as soon as it sees
  // error_.
  if (transfer_.error.empty()) transfer_.error = error;
  if (transfer_.outputFile) {
    // Releasing first leaves the handle null, so later chunks are ignored and the file is not
    // closed twice. What was written stays on disk for a later resume.
    if (std::fclose(transfer_.outputFile.release()) != 0) {
      logger()->debug("Error closing file during download failure: {}", std::strerror(errno));
    }
  }
  error_.raise();
  // run() sleeps on completion_, so error_ alone would not wake it before its slice ends.
  error_.notifyPeer(completion_);
}

void ReceiveAttempt::onBinary(const std::vector<std::uint8_t>& data) {
  if (!transfer_.outputFile) return;  // nothing is open: before the channel was accepted or after the end
  try {
    // Declared outside the branch because bytes points into it until the write is done.
    crypto::Bytes plain;
    const std::uint8_t* bytes = data.data();
    std::size_t n = data.size();
    if (transfer_.streamDecryptor) {
      plain = transfer_.streamDecryptor->processChunk(crypto::ByteView(data.data(), data.size()));
      bytes = plain.data();
      n = plain.size();
    }
    // The decryptor may return nothing for a chunk; then there is nothing to write, but the
    // message still counts as the start of the download.
    if (n && std::fwrite(bytes, 1, n, transfer_.outputFile.get()) != n) {
      throw std::runtime_error(std::string("Write failed: ") + std::strerror(errno));
    }
    transfer_.bytesReceived += n;
    transfer_.downloadStarted = true;
    // The threshold is compared with the total including the resumed part, so a resume beyond it
    // stalls on the first chunk.
    if (faults_.stall && !transfer_.stallSimulated && transfer_.bytesReceived >= faults_.stallAfterBytes) {
      transfer_.stallSimulated = true;
      std::fflush(transfer_.outputFile.get());
      if (channel_) channel_->close();
      throw std::runtime_error("Debug: Simulated network stall at " + std::to_string(transfer_.bytesReceived) +
                               " bytes");
    }
    context_.updateProgress(transfer_.bytesReceived, false, POSTFIX);
    context_.reportReceived(transfer_.bytesReceived, size_);
  } catch (const std::exception& e) {
    logger()->error("Error in onMessage callback: {}", e.what());
    failDownload(e.what());
  }
}

void ReceiveAttempt::onText(const std::string& text) {
  if (text == "EOF") {
    // Ignores a repeated EOF, which would otherwise start completionTask_ a second time, and an
    // EOF that follows a failure.
    if (completion_.raised() || error_.raised()) return;
    try {
      context_.progressLine("File transfer completed");
      if (transfer_.outputFile) {
        if (transfer_.streamDecryptor) {
          // Bytes the decryptor still holds belong to the file, so they are written and counted
          // before it is closed.
          crypto::Bytes rest = transfer_.streamDecryptor->flush();
          logger()->debug("Decryptor flush returned {} bytes", rest.size());
          if (!rest.empty() && std::fwrite(rest.data(), 1, rest.size(), transfer_.outputFile.get()) != rest.size()) {
            throw std::runtime_error(std::string("Write failed: ") + std::strerror(errno));
          }
          transfer_.bytesReceived += rest.size();
        }
        // Ownership is given up before closing, so if the close fails, failDownload does not close
        // the same handle again.
        std::FILE* f = transfer_.outputFile.release();
        if (std::fflush(f) != 0 || std::fclose(f) != 0) throw std::runtime_error("Cannot close the output file");
      }
      context_.updateProgress(transfer_.bytesReceived, true, POSTFIX);
    } catch (const std::exception& e) {
      logger()->error("Error in onMessage callback: {}", e.what());
      failDownload(e.what());
      return;
    }
    // The notice must start before completion_ is raised: the signal lets run() go on to cleanup,
    // which waits for completionTask_ and would find nothing to wait for if it had not started.
    notifyCompletionSafely();
    completion_.raise();
    completion_.notifyPeer(error_);
  } else if (text == "ERROR") {
    context_.progressLine("Server reported error during transfer");
    failDownload("Server reported error during transfer");
  }
}

void ReceiveAttempt::setupDataChannelHandling(std::shared_ptr<rtc::DataChannel> channel) {
  logger()->debug("Data channel received, simulateHang={}", faults_.connectionHang);
  // With no channel accepted, no data arrives and run() stays in its wait until the connection
  // time-out, if one is set, ends it.
  if (faults_.connectionHang) {
    logger()->debug("Simulating connection hang - ignoring data channel");
    return;
  }
  logger()->debug("Data channel accepted - setting up file transfer");
  try {
    // The file is opened before the callbacks are installed, since onBinary discards data that
    // arrives while no file is open.
    transfer_.outputFile.reset(downloader::openOutputFile(outputPath_, position_ > 0).release());
  } catch (const downloader::OutputFileError& e) {
    failDownload(e.what());
    return;
  }
  channel_ = channel;
  rtc::DataChannel::Callbacks callbacks;
  // Both handlers go through post(), so chunks and the closing EOF text are handled on the loop in
  // the order they were delivered.
  callbacks.onBinary = [this](std::vector<std::uint8_t> data) {
    post([this, data = std::move(data)] { onBinary(data); });
  };
  callbacks.onText = [this](std::string text) { post([this, text] { onText(text); }); };
  channel->setCallbacks(callbacks);
}

// Only queues the candidate, so the peer connection's callback returns without waiting for an HTTP
// request.
void ReceiveAttempt::pumpLocalCandidate(nlohmann::json body) {
  std::lock_guard lock(pumpMutex_);
  pumpQueue_.push_back(std::move(body));
  pumpCv_.notify_all();
}

// Fetches the other side's candidates one per request until the end marker, a 404, too many
// failures or cleanup stops it. Giving up here does not fail the attempt: the candidates already
// added may be enough to connect.
void ReceiveAttempt::pollRemoteIceCandidates() {
  if (faults_.connectionHang) {
    while (!stopPolling_) std::this_thread::sleep_for(50ms);  // the hang: nothing is ever polled
    return;
  }
  const std::string url = context_.routeURL("/candidate", {{"peer", peerId_}});
  int failures = 0;
  while (!stopPolling_) {
    try {
      downloader::JSONReply reply = context_.sendJSON(url, "GET", std::nullopt, 10);
      // Counts consecutive failures only; a reply of any status starts the count afresh.
      failures = 0;
      if (reply.status == 404) {
        logger()->debug("Peer not found (404), stopping ICE polling");
        return;
      }
      // Nothing new yet, so it pauses before asking again. After a real candidate the next request
      // follows at once.
      if (reply.status == 204 || !reply.body) {
        std::this_thread::sleep_for(WebRTCReceiver::ICE_IDLE_SLEEP);
        continue;
      }
      const auto& body = *reply.body;
      std::string line = body.value("candidate", std::string());
      if (line == "end-of-candidates") {
        logger()->debug("Received end-of-candidates from server");
        return;
      }
      rtc::Candidate candidate{line, body.value("sdpMid", std::string("0")), body.value("sdpMLineIndex", 0)};
      pc_->addCandidate(candidate);
    } catch (const std::exception& e) {
      ++failures;
      if (failures >= WebRTCReceiver::MAX_ICE_RETRIES) {
        logger()->warn("Max retries ({}) reached for ICE polling, stopping: {}", WebRTCReceiver::MAX_ICE_RETRIES,
                       e.what());
        return;
      }
      // Failures 1 to 4 wait 200, 400, 800 and 1600 ms; the fifth has already returned above, so
      // the index stays within the four entries. Raising MAX_ICE_RETRIES needs more delays in the
      // table.
      auto delay = WebRTCReceiver::ICE_RETRY_DELAYS[failures - 1];
      logger()->debug("ICE polling failed (attempt {}/{}), retrying in {}s: {}", failures,
                      WebRTCReceiver::MAX_ICE_RETRIES, delay.count() / 1000.0, e.what());
      // Sleeps in 50 ms slices so that cleanup does not have to wait out a long delay.
      for (auto waited = 0ms; waited < delay && !stopPolling_; waited += 50ms) std::this_thread::sleep_for(50ms);
    }
  }
}

// Starts the request and returns at once. A failure is only logged, because the output file is
// already complete and closed.
void ReceiveAttempt::notifyCompletionSafely() {
  // Independent of the downloader object: the notice may outlive the attempt by a little.
  std::string url = context_.routeURL("/complete");
  nlohmann::json body = {{"peerId", peerId_}};
  util::HeaderList headers = authHeaders_;
  // Captures copies and not the attempt, so the task can go on after cleanup has stopped waiting
  // for it.
  completionTask_.start([url, body, headers] {
    downloader::HttpRequestOptions options;
    options.method = "POST";
    options.headers = headers;
    downloader::setHeader(options.headers, "Content-Type", "application/json");
    options.body = body.dump();
    options.connectTimeout = 30;
    options.readTimeout = 30;
    try {
      downloader::HttpResponse response = downloader::httpRequest(url, options);
      if (response.status == 404) return;  // the sender already cleaned the peer up
      if (response.status >= 400) logger()->warn("Failed to notify completion: HTTP {}", response.status);
    } catch (const std::exception& e) {
      logger()->warn("Failed to notify completion: {}", e.what());
    }
  });
}

void ReceiveAttempt::cleanup() {
  stopPolling_ = true;
  {
    std::lock_guard lock(pumpMutex_);
    pumpStop_ = true;
    pumpCv_.notify_all();
  }
  // Done first, to give a notice in progress up to two seconds before the connection goes down.
  // Returns at once when the download failed and no notice was started.
  if (!completionTask_.finish(2000ms)) logger()->debug("Timeout while cancelling completion task during cleanup");
  if (pc_) {
    // This runs from a destructor, possibly while another exception unwinds, where an escaping
    // exception would terminate the process.
    try {
      pc_->close();
    } catch (const std::exception& e) {
      logger()->debug("Error closing peer connection during cleanup: {}", e.what());
    }
  }
  // Both workers were told to stop above; the waits are bounded so that a slow request cannot hold
  // the attempt forever.
  poll_.finish(11000ms);
  pump_.finish(2000ms);
  // Events still queued on the loop find the attempt closed; the file is closed there too.
  onLoop([this] {
    closed_ = true;
    transfer_.outputFile.reset();
    // The channel's callbacks hold a plain pointer to this attempt, so they are removed before the
    // channel is let go.
    if (channel_) channel_->setCallbacks({});
    channel_.reset();
  });
}

// Returns the path of the finished file and reports every failure by throwing. Errors before the
// peer connection is set up need no cleanup, as no worker has been started by then.
std::string ReceiveAttempt::run() {
  const downloader::URLInfo& info = request_.urlInfo;
  if (!info.supportsWebRTC || info.isGenericURL) throw std::runtime_error("WebRTC not supported for this URL");

  downloader::RemoteMetadata meta = context_.remoteMetadata();
  size_ = meta.size;
  outputPath_ = context_.chooseOutputPath(meta.name);
  context_.log("Downloading " + util::escapeControls(meta.name) + " (" + withThousands(size_) + " bytes)");

  position_ = context_.resumePosition(outputPath_, size_);
  // For a block size of 65536 and 150000 bytes on disk, 18928 bytes are cut and the download
  // resumes at 131072. A complete file is left alone even if its size is no multiple of the block
  // size, and a block size of 0 skips the division.
  if (request_.e2ee && request_.e2ee->chunkSize > 0 && position_ < size_ && position_ % request_.e2ee->chunkSize) {
    // The sender only resumes encrypted streams at block boundaries; drop the partial block.
    std::uint64_t aligned = position_ - position_ % request_.e2ee->chunkSize;
    logger()->debug("Trimming partial encrypted block: resuming from {} instead of {}", aligned, position_);
    fs::resize_file(outputPath_, aligned);
    position_ = aligned;
  }
  // Also true for an empty item, where 0 >= 0, so no connection is made for it.
  if (position_ >= size_) {
    std::string path;
    onLoop([&] { path = context_.finishAlreadyComplete(size_, position_, outputPath_); });
    return path;
  }
  if (position_ > 0)
    context_.log("Resuming WebRTC download from " + util::formatSize(position_) + " / " + util::formatSize(size_));
  onLoop([this] {
    context_.startProgress(size_, WebRTCReceiver::STATUS_CONNECTING, position_);
    context_.setProgressStatus(WebRTCReceiver::STATUS_REQUESTING);
  });
  // Set from this thread without the loop, which works because no peer connection exists yet to
  // deliver events.
  transfer_.bytesReceived = position_;

  downloader::QueryParams params;
  if (position_ > 0) params.emplace_back("offset", std::to_string(position_));
  if (faults_.iceFailure) params.emplace_back("simulate-ice-failure", "true");
  if (faults_.stall) {
    params.emplace_back("simulate-stall", "true");
    params.emplace_back("stall-after", std::to_string(faults_.stallAfterBytes));
  }
  std::string offerURL = context_.routeURL("/offer", params);
  if (faults_.iceFailure || faults_.stall) logger()->debug("Using offer URL: {}", offerURL);
  // Cancellation does not interrupt a request in progress, so it is tested around the blocking
  // steps.
  checkCancelled();
  downloader::JSONReply offer = context_.sendJSON(offerURL, "GET", std::nullopt, 30);
  if (offer.status == 404) throw std::runtime_error("WebRTC not supported (/offer endpoint returned 404)");
  if (!offer.body || !offer.body->is_object() || !offer.body->contains("peerId")) {
    throw std::runtime_error("Invalid offer: no peerId");
  }
  peerId_ = offer.body->value("peerId", std::string());
  checkCancelled();

  status(WebRTCReceiver::STATUS_SETUP_WEBRTC);
#ifndef QVN_HAVE_RTC
  (void)&ReceiveAttempt::cleanup, (void)&ReceiveAttempt::pollRemoteIceCandidates;
  (void)&ReceiveAttempt::pumpLocalCandidate, (void)&ReceiveAttempt::setupDataChannelHandling;
  throw std::runtime_error("WebRTC is not available in this build");
#else
  rtc::PeerConnection::Config config;
  config.gatheringLimit = 3000ms;  // candidates found later still trickle through the candidate route
  if (faults_.iceFailure) {
    logger()->debug("Simulating ICE failure with invalid STUN servers");
    config.iceServers.push_back({"stun:invalid.invalid:19302", "", ""});
  } else {
    for (const auto& url : defaultIceServerUrls()) config.iceServers.push_back({url, "", ""});
  }
  rtc::PeerConnection::Callbacks callbacks;
  callbacks.onDataChannel = [this](std::shared_ptr<rtc::DataChannel> channel) {
    post([this, channel] { setupDataChannelHandling(channel); });
  };
  callbacks.onConnectionState = [this](const std::string& state) {
    post([this, state] {
      logger()->debug("WebRTC connection state changed to: {}", state);
      // A connection that closes after EOF is the normal end. Before it, even "disconnected" ends
      // the attempt; there is no wait for a recovery.
      if ((state == "failed" || state == "closed" || state == "disconnected") && !completion_.raised()) {
        logger()->warn("WebRTC connection {} before download completed", state);
        failDownload("WebRTC connection " + state + " before download completed");
      }
    });
  };
  callbacks.onLocalCandidate = [this](const rtc::Candidate& c) {
    pumpLocalCandidate(
        {{"peerId", peerId_}, {"candidate", c.candidate}, {"sdpMid", c.sdpMid}, {"sdpMLineIndex", c.sdpMLineIndex}});
  };
  callbacks.onGatheringComplete = [this] {
    // Uses the same queue as the candidates, so the marker is sent after those queued before it.
    pumpLocalCandidate({{"peerId", peerId_}, {"candidate", "end-of-candidates"}});
  };

  // Placed before the connection is created, so a failure in any later step, as well as the normal
  // return, stops the workers and closes the file.
  struct Cleanup {
    ReceiveAttempt* self;
    ~Cleanup() { self->cleanup(); }
  } cleanupGuard{this};

  // Must be in place before the connection exists: onBinary writes data unchanged when there is no
  // decryptor.
  if (request_.e2ee) transfer_.streamDecryptor = std::make_unique<e2ee::WebRTCStreamDecryptor>(*request_.e2ee);
  pc_ = rtc::PeerConnection::create(config, callbacks);
  std::string candidateURL = context_.routeURL("/candidate");
  // Candidates found before this point wait in the queue. The lock is released before each
  // request, so new ones can be queued while one is being sent.
  pump_.start([this, candidateURL] {
    for (;;) {
      nlohmann::json body;
      {
        std::unique_lock lock(pumpMutex_);
        pumpCv_.wait(lock, [this] { return pumpStop_ || !pumpQueue_.empty(); });
        // Reached with an empty queue only on stop, so candidates still queued at that moment are
        // sent before the worker ends.
        if (pumpQueue_.empty()) return;
        body = std::move(pumpQueue_.front());
        pumpQueue_.pop_front();
      }
      try {
        context_.sendJSON(candidateURL, "POST", body, 30);
      } catch (const std::exception& e) {
        // A candidate that could not be sent is not tried again; the worker moves on to the next.
        logger()->warn("Failed to send ICE candidate: {}", e.what());
      }
    }
  });

  status(WebRTCReceiver::STATUS_ESTABLISHING);
  // The offer must be applied first: an answer can only be created in response to it.
  pc_->setRemoteDescription({offer.body->value("type", std::string("offer")), offer.body->value("sdp", std::string())});
  rtc::Description answer = pc_->createLocalDescription();
  checkCancelled();

  status(WebRTCReceiver::STATUS_NEGOTIATING);
  nlohmann::json answerBody = {
      {"peerId", peerId_},
      {"type", answer.type},
      {"sdp", answer.sdp},
      {"clientInfo", {{"browser", "cli"}, {"domain", "cli"}, {"protocol", "webrtc"}, {"userAgent", "quorvane-cli"}}}};
  context_.sendJSON(context_.routeURL("/answer"), "POST", answerBody, 30);
  // The connection time-out is measured from here, so the time spent on the offer and answer
  // requests does not count.
  const auto answeredAt = std::chrono::steady_clock::now();

  status(WebRTCReceiver::STATUS_WAITING_CHANNEL);
  // Started only now because remote candidates can be added only once the remote description is
  // set.
  poll_.start([this] { pollRemoteIceCandidates(); });
  const int timeoutSeconds = request_.connectionTimeout;
  // Zero or a negative value means no limit.
  bool timeoutOn = timeoutSeconds > 0;
  bool statusUpdated = false;
  for (;;) {
    if (cancelled_) {
      logger()->debug("WebRTC download cancelled, cleaning up...");
      throw kernel::UserInterrupt();
    }
    // Tested before the error, so a finished download is not turned into a failure by a later
    // event.
    if (completion_.raised()) break;
    if (error_.raised()) {
      std::string error;
      onLoop([&] { error = transfer_.error; });
      throw std::runtime_error(error.empty() ? "Download failed due to error in data channel" : error);
    }
    bool started = false;
    // Read on the loop thread, which owns transfer_.
    onLoop([&] { started = transfer_.downloadStarted; });
    if (started && !statusUpdated) {
      status(WebRTCReceiver::STATUS_DOWNLOADING);
      statusUpdated = true;
      // The limit covers only the wait for the first data, so a long transfer is not cut off. From
      // here on the loop ends only by completion, error or cancellation. Being ahead of the
      // time-out test, data that has just arrived wins over an expired limit.
      timeoutOn = false;
    }
    if (timeoutOn && std::chrono::steady_clock::now() - answeredAt > std::chrono::seconds(timeoutSeconds)) {
      throw WebRTCConnectionTimeout("WebRTC connection timeout after " + std::to_string(timeoutSeconds) + " seconds");
    }
    OneShot::waitEither(completion_, error_, 100ms);
  }
  onLoop([this] { context_.finishProgress(true); });
  return outputPath_.string();
#endif
}

}  // namespace

bool WebRTCReceiver::available() {
#ifdef QVN_HAVE_RTC
  return true;
#else
  return false;
#endif
}

std::string WebRTCReceiver::download(const downloader::DataChannelRequest& request,
                                     downloader::DataChannelContext& context) {
  auto attempt = std::make_shared<ReceiveAttempt>(context, request, faults_);
  // Shared with the thread, which may still set the result after this function has left on Ctrl+C.
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  Worker runner;
  // Holding the attempt in the thread keeps it alive even if the runner is later detached.
  runner.start([attempt, result] {
    try {
      result->set_value(attempt->run());
    } catch (...) {
      result->set_exception(std::current_exception());
    }
  });
  try {
    std::string path = waitFutureInterruptibly(future);
    // The result is set after run() has returned, so cleanup is already done and the thread is
    // about to end.
    runner.finish(5000ms);
    return path;
  } catch (const kernel::UserInterrupt&) {
    logger()->debug("Download interrupted by user (Ctrl+C)");
    // The wait that follows is bounded so that Ctrl+C returns promptly; a runner still busy after
    // two seconds is detached.
    attempt->cancel();
    if (runner.finish(2000ms)) {
      logger()->debug("Future cancelled successfully after Ctrl+C");
    } else {
      logger()->debug("Future cancellation timed out after Ctrl+C");
    }
    // Rethrown unchanged so the caller can tell an interrupt from a failed attempt.
    throw;
  } catch (const WebRTCConnectionTimeout&) {
    // This handler must stay ahead of the std::exception one, which would also match the time-out
    // type.
    runner.finish(5000ms);
    throw;
  } catch (const std::exception& e) {
    runner.finish(5000ms);
    logger()->debug("WebRTC download failed: {}", e.what());
    throw;
  }
}

}  // namespace qvn::webrtc
