#pragma once
// The command-line downloader's WebRTC attempt: answers the sharing side's offer over HTTP,
// receives the item on the data channel it opens, confirms the end, and falls back to HTTP
// (continuing from the bytes already written) whenever the attempt fails.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "bases/downloader/WebRTCDownloader.hpp"

namespace qvn {

// No data message arrived within the connection time-out.
class WebRTCConnectionTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebRTCReceiver {
 public:
  static constexpr int _MAX_ICE_RETRIES = 5;
  static constexpr std::chrono::milliseconds _ICE_RETRY_DELAYS[4] = {std::chrono::milliseconds(200),
                                                                     std::chrono::milliseconds(400),
                                                                     std::chrono::milliseconds(800),
                                                                     std::chrono::milliseconds(1600)};
  static constexpr std::chrono::milliseconds _ICE_IDLE_SLEEP{200};

  // Installs the attempt into WebRTCDownloader; call once at start-up.
  static void install();

  // downloadFile's WebRTC branch: the attempt, waited for in slices, then the fallback on failure.
  static std::string downloadWithFallback(WebRTCDownloader& downloader, const WebRTCAttemptRequest& request);

  // The HTTP transfer that takes over from a failed attempt; runs on the caller's thread.
  static std::string _fallbackToHTTP(WebRTCDownloader& downloader, const WebRTCAttemptRequest& request,
                                     const std::exception& webrtcError);

  // Waits in slices of pollInterval so that Ctrl+C (UserInterrupt) is noticed between them.
  template <typename T>
  static T _waitFutureInterruptibly(std::future<T>& future,
                                    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500));
};

}  // namespace qvn

#include "bases/kernel/cli/Interrupt.hpp"

namespace qvn {

template <typename T>
T WebRTCReceiver::_waitFutureInterruptibly(std::future<T>& future, std::chrono::milliseconds pollInterval) {
  while (future.wait_for(pollInterval) != std::future_status::ready) throwIfInterrupted();
  return future.get();
}

}  // namespace qvn
