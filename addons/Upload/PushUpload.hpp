#pragma once
// The default upload: the content in chunks to the endpoints the service names, several at a time,
// checksummed, retried, recorded for resume; then commit (with the encryption data), end, readiness
// check and the link. Encrypted uploads seal each chunk and show the key once at the end.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/Upload/BaseUpload.hpp"
#include "addons/Upload/ResumeTracker.hpp"
#include "addons/Upload/UploadAPIHandler.hpp"

namespace qvn::e2ee {
class UploadStreamEncryptor;
}

namespace qvn::addons::upload {

class PushUpload : public BaseUpload {
 public:
  PushUpload(std::optional<std::string> serialNumber, bool e2ee, UploadClients clients, kernel::UploadSettings settings,
             std::optional<std::string> uploadBaseUrl = std::nullopt);
  ~PushUpload() override;

  std::string strategyName() const override { return "PushUpload"; }
  bool requireServer() const override { return false; }
  nlohmann::json resume(const std::string& path, const std::string& retention, reader::SourceReader& reader) override;
  std::shared_ptr<UploadResult> execute(const nlohmann::json& reply, const std::string& path,
                                        std::optional<int> pausePercentage) override;
  std::unique_ptr<UploadStrategy> createFallbackStrategy() override;

  // POSTs the chunk replies (and the encryption data) to the commit endpoint under the retry rule.
  nlohmann::json commit(const std::string& uid, const std::string& retention,
                        const std::vector<nlohmann::json>& chunkReplies,
                        const nlohmann::json& extra = nlohmann::json::object());

  // What the announcement set up.
  const std::vector<std::string>& uploadEndpoints() const { return uploadEndpoints_; }
  const std::string& uploadMethod() const { return uploadMethod_; }
  const std::optional<std::string>& commitEndpoint() const { return commitEndpoint_; }
  std::optional<std::uint64_t> chunkSize() const { return chunkSize_; }
  // Replaces the retry jitter (tests).
  void setJitter(std::function<double(double)> jitter) { jitter_ = std::move(jitter); }

 protected:
  std::string mode() const override { return "push"; }
  void announced(const nlohmann::json& reply, reader::SourceReader& reader) override;

 private:
  std::shared_ptr<UploadResult> run(const nlohmann::json& reply, const std::string& path,
                                    std::optional<int> pausePercentage);
  void prepareEncryption(std::uint64_t chunkSize, const std::string& fileName, std::uint64_t size);

  std::optional<std::string> uploadBaseUrl_;
  std::vector<std::string> uploadEndpoints_;
  std::string uploadMethod_ = "POST";
  std::optional<std::string> commitEndpoint_;
  std::optional<std::uint64_t> chunkSize_;
  std::shared_ptr<UploadAPIHandler> uploadAPIHandler_;
  std::unique_ptr<e2ee::UploadStreamEncryptor> uploadEncryptor_;
  std::unique_ptr<ResumeTracker> tracker_;
  std::function<double(double)> jitter_;
};

}  // namespace qvn::addons::upload
