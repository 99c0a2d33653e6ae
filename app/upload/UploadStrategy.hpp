#pragma once
// Uploads as the share flow drives them; the Upload addon provides the strategies behind this interface.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::reader {
class SourceReader;
}
namespace qvn::server {
class HandlerLayer;
}

namespace qvn {

// What an upload attempt ends with.
struct UploadResult {
  virtual ~UploadResult() = default;
  bool success = false;
  std::optional<std::string> link;  // the download link on the service, once known
  // The layer the local server's handlers must carry (strategies that need the server); the
  // server's type, only named here.
  std::shared_ptr<server::HandlerLayer> requestHandler;
  std::string message;  // why it failed
};

// An upload that was paused, or that failed with an error already shown: the flow ends with exitCode.
struct UploadAbortResult : UploadResult {
  int exitCode = 0;
};

class UploadStrategy {
 public:
  virtual ~UploadStrategy() = default;
  // The class name used in error texts ("PushUpload", "PullUpload").
  virtual std::string strategyName() const = 0;
  // Whether the local server and tunnel must run before the upload is announced.
  virtual bool requireServer() const = 0;
  // Announces the upload; never throws: failures come back as {"success": false, "message": ...}.
  virtual nlohmann::json tell(const std::string& uid, const std::string& path, const std::string& retention,
                              const std::optional<std::string>& link, reader::SourceReader& reader,
                              const nlohmann::json& extra = nlohmann::json::object()) = 0;
  // Continues an interrupted upload from stored state (ResumeNotSupportedError unless overridden).
  virtual nlohmann::json resume(const std::string& path, const std::string& retention, reader::SourceReader& reader);
  // Runs the upload announced by reply; may throw the operational upload errors.
  virtual std::shared_ptr<UploadResult> execute(const nlohmann::json& reply, const std::string& path,
                                                std::optional<int> pausePercentage) = 0;
  // Hands the link to the user.
  virtual void publish(const UploadResult& result) = 0;
  // The strategy to try after this one failed, or null.
  virtual std::unique_ptr<UploadStrategy> createFallbackStrategy() { return nullptr; }
};

// The Upload addon's "createUploadStrategy": account identifier, preferred mode, encryption flag.
using UploadStrategyFactory = std::function<std::unique_ptr<UploadStrategy>(
    const std::optional<std::string>& serialNumber, const std::optional<std::string>& preferredMode, bool e2ee)>;

}  // namespace qvn
