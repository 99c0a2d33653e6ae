/*
 * Refuses what a pull cannot do and turns the announcement's reply into a result. No content is
 * sent from here: a successful reply yields a handler layer that completes the upload later, while
 * the share's server runs.
 */
#include "addons/Upload/PullUpload.hpp"

#include "addons/Upload/DownloadByUploadHandler.hpp"
#include "app/upload/UploadErrors.hpp"

namespace qvn::addons::upload {

nlohmann::json PullUpload::tell(const std::string& uid, const std::string& path, const std::string& retention,
                                const std::optional<std::string>& link, reader::SourceReader& reader,
                                const nlohmann::json& extra) {
  if (e2eeEnabled_) throw E2EENotSupportedError(strategyName());
  return BaseUpload::tell(uid, path, retention, link, reader, extra);
}

std::shared_ptr<UploadResult> PullUpload::execute(const nlohmann::json& reply, const std::string&,
                                                  std::optional<int> pausePercentage) {
  // These refusals stand outside the try, so they reach the caller as exceptions instead of
  // becoming a result message.
  if (e2eeEnabled_) throw E2EENotSupportedError(strategyName());
  if (pausePercentage) throw PauseNotSupportedError(strategyName());
  auto result = std::make_shared<UploadResult>();
  try {
    if (reply.is_object() && reply.value("success", false) == true) {
      // A missing field gives an empty string, but one of another type throws and ends up as the
      // message below.
      const std::string retention = reply.value("retentionPeriod", std::string());
      const std::string fileName = reply.value("fileName", std::string());
      const std::uint64_t fileSize =
          reply.contains("fileSize") && reply["fileSize"].is_number() ? reply["fileSize"].get<std::uint64_t>() : 0;
      // Provisional: the layer overwrites it once the download completes or fails.
      result->success = true;
      result->requestHandler = std::make_shared<DownloadByUploadHandler>(*this, result, retention, fileName, fileSize);
      return result;
    }
    result->message = reply.is_object() && reply.contains("message") && reply["message"].is_string()
                          ? reply["message"].get<std::string>()
                          : "Unknown error";
  } catch (const std::exception& error) {
    result->message = error.what();
  }
  return result;
}

}  // namespace qvn::addons::upload
