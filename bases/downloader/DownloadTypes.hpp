#pragma once
// The words the downloader and its data-channel attempt share: a resolved link, credentials, the
// remote item's metadata, a JSON reply and the errors a download ends with.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace qvn::downloader {

struct URLInfo {
  std::string baseURL;
  std::string uid;
  bool supportsWebRTC = false;
  bool isGenericURL = false;
  bool e2eeEnabled = false;
  bool isUploadMode = false;
  std::string urlFragment;
};

using Credentials = std::pair<std::string, std::string>;  // (user, password)

// A failed download; what() is the message shown after "Download failed: ".
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that is no fault of the program (a share that ended, a password that is needed): shown
// with its advice instead of the support lines.
class DownloadNotice : public DownloadError {
 public:
  DownloadNotice(const std::string& message, std::string advice) : DownloadError(message), advice_(std::move(advice)) {}
  const std::string& advice() const { return advice_; }

 private:
  std::string advice_;
};

struct RemoteMetadata {
  std::uint64_t size = 0;
  std::string name;
};

// The reply of a JSON request: no body for 204 and 404, parsed JSON, or the text as a JSON string.
struct JSONReply {
  std::optional<nlohmann::json> body;
  long status = 0;
};

}  // namespace qvn::downloader
