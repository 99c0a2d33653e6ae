#pragma once
// The command-line downloader's WebRTC attempt: answers the sharing side's offer over HTTP,
// receives the item on the data channel it opens and confirms the end. A failed attempt goes back
// to the downloader, which continues over HTTP from the bytes already written.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "bases/downloader/DataChannelAttempt.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/webrtc/ReceiverFaults.hpp"

namespace qvn::webrtc {

// No data message arrived within the connection time-out.
class WebRTCConnectionTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebRTCReceiver : public downloader::DataChannelAttempt {
 public:
  static constexpr int MAX_ICE_RETRIES = 5;
  static constexpr std::chrono::milliseconds ICE_RETRY_DELAYS[4] = {
      std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800),
      std::chrono::milliseconds(1600)};
  static constexpr std::chrono::milliseconds ICE_IDLE_SLEEP{200};

  static constexpr const char* STATUS_CONNECTING = "Connecting to server";
  static constexpr const char* STATUS_REQUESTING = "Requesting connection";
  static constexpr const char* STATUS_SETUP_WEBRTC = "Setting up WebRTC";
  static constexpr const char* STATUS_ESTABLISHING = "Establishing connection";
  static constexpr const char* STATUS_NEGOTIATING = "Negotiating connection";
  static constexpr const char* STATUS_WAITING_CHANNEL = "Waiting for data channel";
  static constexpr const char* STATUS_DOWNLOADING = "Downloading";

  // False in a build without the WebRTC stack: there is then no attempt to give a downloader.
  static bool available();

  explicit WebRTCReceiver(ReceiverFaults faults = {}) : faults_(faults) {}

  // The attempt, run on its own thread and waited for in slices so that Ctrl+C is seen.
  std::string download(const downloader::DataChannelRequest& request, downloader::DataChannelContext& context) override;

 private:
  // Waits in slices of pollInterval so that Ctrl+C (UserInterrupt) is noticed between them.
  template <typename T>
  static T waitFutureInterruptibly(std::future<T>& future,
                                   std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500)) {
    while (future.wait_for(pollInterval) != std::future_status::ready) kernel::throwIfInterrupted();
    return future.get();
  }

  ReceiverFaults faults_;
};

}  // namespace qvn::webrtc
