#pragma once
// The sharing server's layer in a pull upload: watches the service's download of the item, then ends
// the upload, waits until the service has it ready, records the link in the result and stops the
// server. Adds "/shutdown", through which the service reports a failed download.
#include <cstdint>
#include <memory>
#include <string>

#include "app/upload/UploadStrategy.hpp"
#include "bases/server/HandlerLayer.hpp"

namespace qvn::addons::upload {

class BaseUpload;

class DownloadByUploadHandler : public server::HandlerLayer {
 public:
  // upload must outlive the server; result is the one the share flow reads after the server stopped
  // (and keeps while the server runs).
  DownloadByUploadHandler(BaseUpload& upload, std::shared_ptr<UploadResult> result, std::string retention,
                          std::string fileName, std::uint64_t fileSize);

  void setupRoutes(server::DownloadHandler& handler) override;
  void startDownload(server::DownloadHandler& handler, std::uint64_t size, server::HandlerBelow& below) override;
  void completeDownload(server::DownloadHandler& handler, std::uint64_t size, server::HandlerBelow& below) override;
  void downloadException(server::DownloadHandler& handler, std::exception_ptr error,
                         server::HandlerBelow& below) override;

 private:
  void handleShutdownReport(server::DownloadHandler& handler, const nlohmann::json& body);
  static void forceShutdown(server::DownloadHandler& handler);

  BaseUpload& upload_;
  // Weak: the result holds this layer.
  std::weak_ptr<UploadResult> result_;
  std::string retention_;
  std::string fileName_;
  std::uint64_t fileSize_;
};

}  // namespace qvn::addons::upload
