#pragma once
// createUploadStrategy: UPLOAD_METHOD (when set) or the preferred mode picks the pull or the push upload.
#include <memory>
#include <optional>
#include <string>

#include "addons/Upload/BaseUpload.hpp"

namespace qvn::addons::upload {

// The upload settings as read when the addon loaded (read now when it has not).
const kernel::UploadSettings& loadedUploadSettings();
void loadUploadSettings();

// "pull" in any letter case gives a PullUpload, every other mode a PushUpload. clients: none means
// the logged-in device's (whose errors pass through).
std::unique_ptr<BaseUpload> createUploadStrategy(const std::optional<std::string>& serialNumber,
                                                 const std::optional<std::string>& preferredMode, bool e2ee,
                                                 std::optional<UploadClients> clients = std::nullopt);

}  // namespace qvn::addons::upload
