#pragma once
// One layer of the download handler chain: what an addon adds to every connection's handler
// (routes, and the download hooks), each hook falling back to the layers below it and finally to
// the handler's own behaviour. Layers are shared by all connections of a server and may run on
// several connection threads at once. The upload that needs the server brings one (its handler
// watches the service's download and adds "/shutdown"); the account addon's EnhancedDownloadHandler
// goes over it and reports usage at the start hook.
#include <cstdint>
#include <exception>

namespace qvn::server {

class DownloadHandler;

// The hooks as the layers below one layer provide them, down to the handler's own.
class HandlerBelow {
 public:
  virtual ~HandlerBelow() = default;
  virtual void startDownload(std::uint64_t size) = 0;
  virtual void completeDownload(std::uint64_t size) = 0;
  virtual void downloadException(std::exception_ptr error) = 0;
};

class HandlerLayer {
 public:
  virtual ~HandlerLayer() = default;

  // Extends the handler's route tables; called once per connection, lower layers first, after the
  // base tables and the WebRTC routes, before the first request. A path added to headPathMap is
  // protected (served only under the link prefix).
  virtual void setupRoutes(DownloadHandler&) {}

  // At the start of a download GET, given the full content size; throwing PermissionError refuses it.
  virtual void startDownload(DownloadHandler&, std::uint64_t size, HandlerBelow& below) { below.startDownload(size); }
  // After a download GET delivered everything; the handler's own hook counts the download.
  virtual void completeDownload(DownloadHandler&, std::uint64_t size, HandlerBelow& below) {
    below.completeDownload(size);
  }
  // A download failed (also a WebRTC transfer, reported through a handler without a connection).
  virtual void downloadException(DownloadHandler&, std::exception_ptr error, HandlerBelow& below) {
    below.downloadException(error);
  }
};

}  // namespace qvn::server
