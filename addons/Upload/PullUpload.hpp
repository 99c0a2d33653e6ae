#pragma once
// The upload in which the service fetches the item itself through the share's tunnel: the program
// serves the item as usual, tells the service the link, and its handler layer ends the upload once
// the service's download completed. Neither encryption, nor pause, nor resume.
#include "addons/Upload/BaseUpload.hpp"

namespace qvn::addons::upload {

class PullUpload : public BaseUpload {
 public:
  using BaseUpload::BaseUpload;

  std::string strategyName() const override { return "PullUpload"; }
  bool requireServer() const override { return true; }
  // An encrypted pull is refused here already (E2EENotSupportedError): the service is never told of an
  // upload it would fetch in the clear.
  nlohmann::json tell(const std::string& uid, const std::string& path, const std::string& retention,
                      const std::optional<std::string>& link, reader::SourceReader& reader,
                      const nlohmann::json& extra = nlohmann::json::object()) override;
  // The result carries the DownloadByUploadHandler layer the share's server must use.
  std::shared_ptr<UploadResult> execute(const nlohmann::json& reply, const std::string& path,
                                        std::optional<int> pausePercentage) override;

 protected:
  std::string mode() const override { return "pull"; }
};

}  // namespace qvn::addons::upload
