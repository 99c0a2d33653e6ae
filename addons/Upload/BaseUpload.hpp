#pragma once
// What the push and pull uploads share: the account identifier and the encryption flag, the held
// service context, the signed and plain service clients, the announcement ("upload"), the end
// ("upload/end") under the retry rule, the readiness check ("upload/valid") and the publishing of the
// link.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "addons/Upload/ServerContext.hpp"
#include "addons/Upload/ServiceCallRetry.hpp"
#include "app/api/APIHandler.hpp"
#include "app/upload/UploadStrategy.hpp"
#include "bases/kernel/Settings.hpp"

namespace qvn::addons::upload {

// The service clients an upload talks through.
struct UploadClients {
  std::shared_ptr<APIHandler> device;  // signed requests (announcement, end)
  std::shared_ptr<APIHandler> plain;   // unsigned requests (readiness check)
  // The logged-in device's signed client (the account addon's; its errors pass through) and the API
  // addon's plain one.
  static UploadClients forLoggedInDevice();
};

// The text after "until=" in the link's query as "YYYY-MM-DD HH:MM"; absent when there is none or it is
// not written as YYYY_MM_DD-HH_MM.
std::optional<std::string> storedUntil(const std::string& link);
// The link without its query, followed by "/settings".
std::string settingsAddress(const std::string& link);
// "[YYYY-MM-DD HH:MM:SS]" in local time.
std::string localTimeStamp();

class BaseUpload : public UploadStrategy {
 public:
  BaseUpload(std::optional<std::string> serialNumber, bool e2ee, UploadClients clients,
             kernel::UploadSettings settings);

  nlohmann::json tell(const std::string& uid, const std::string& path, const std::string& retention,
                      const std::optional<std::string>& link, reader::SourceReader& reader,
                      const nlohmann::json& extra = nlohmann::json::object()) override;
  // Tells the service the content is complete; its reply carries "link".
  virtual nlohmann::json end(const std::string& uid, std::uint64_t size, const std::string& fileName,
                             const std::string& retention, const nlohmann::json& extra = nlohmann::json::object());
  // Asks "upload/valid" until the service says "ok" (true), "fail" or success=false (false), or ten
  // attempts went by undecided (false).
  bool checkServerReady(const std::string& uid, const std::string& fileName, std::uint64_t size);
  void publish(const UploadResult& result) override;

  bool e2eeEnabled() const { return e2eeEnabled_; }
  const std::optional<std::string>& serialNumber() const { return serialNumber_; }
  ServerContext& serverContext() { return context_; }
  const kernel::UploadSettings& settings() const { return settings_; }
  // Replaces the waits of the retry rule and of the readiness check (tests).
  void setSleeper(Sleeper sleeper);

 protected:
  // "push" or "pull".
  virtual std::string mode() const = 0;
  // The strategy's own use of a successful announcement.
  virtual void announced(const nlohmann::json& /*reply*/, reader::SourceReader& /*reader*/) {}

  std::optional<std::string> serialNumber_;
  bool e2eeEnabled_;
  UploadClients clients_;
  kernel::UploadSettings settings_;
  ServerContext context_;
  reader::SourceReader* reader_ = nullptr;  // the item announced, owned by the share flow
  RetryRule retryRule_;
};

}  // namespace qvn::addons::upload
