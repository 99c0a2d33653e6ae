#pragma once
// The sharing server's view of the WebRTC sender that runs beside it. The WebRTC subsystem
// implements this interface and plugs its signalling routes in through registerRoutes.
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace qvn::server {

class DownloadHandler;

// What the server hands the sender when it builds it.
struct WebRTCCallbacks {
  std::function<void(const std::string&)> print;            // the line printer
  std::function<void()> onDownloadComplete;                 // counts a finished transfer
  std::function<void(std::exception_ptr)> onTransferError;  // the exception hook of a fresh handler
};

class WebRTCSender {
 public:
  virtual ~WebRTCSender() = default;

  // Adds the signalling routes ("/offer", "/answer", "/candidate", "/complete") to a handler's
  // tables. Called on every handler after the base tables are built and before the layers add theirs.
  // Adding a path to headPathMap makes it a protected path (served only under the link prefix).
  virtual void registerRoutes(DownloadHandler& handler) = 0;

  // Closes every peer connection; waits at most 5 s, and not at all on the sender's own thread.
  virtual void closeWebRTC() = 0;
};

// Builds the sender for one server; the server keeps it for its lifetime.
using WebRTCSenderFactory = std::function<std::shared_ptr<WebRTCSender>(WebRTCCallbacks)>;

}  // namespace qvn::server
