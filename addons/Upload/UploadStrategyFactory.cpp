#include "addons/Upload/UploadStrategyFactory.hpp"

#include <mutex>

#include "addons/Upload/PullUpload.hpp"
#include "addons/Upload/PushUpload.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::addons::upload {

namespace {

std::mutex settingsMutex;
std::optional<kernel::UploadSettings> settingsAtLoad;

}  // namespace

void loadUploadSettings() {
  std::lock_guard lock(settingsMutex);
  settingsAtLoad = kernel::uploadSettings();
}

const kernel::UploadSettings& loadedUploadSettings() {
  std::lock_guard lock(settingsMutex);
  if (!settingsAtLoad) settingsAtLoad = kernel::uploadSettings();
  return *settingsAtLoad;
}

std::unique_ptr<BaseUpload> createUploadStrategy(const std::optional<std::string>& serialNumber,
                                                 const std::optional<std::string>& preferredMode, bool e2ee,
                                                 std::optional<UploadClients> clients) {
  std::string mode = preferredMode.value_or("Push");
  if (const auto method = kernel::uploadMethodSetting()) {
    mode = *method;
    if (!method->empty())
      kernel::flushPrint("UPLOAD_METHOD environment variable detected, using " + mode + " method to upload.");
  }
  UploadClients chosen = clients ? std::move(*clients) : UploadClients::forLoggedInDevice();
  if (util::asciiLower(mode) == "pull")
    return std::make_unique<PullUpload>(serialNumber, e2ee, std::move(chosen), loadedUploadSettings());
  return std::make_unique<PushUpload>(serialNumber, e2ee, std::move(chosen), loadedUploadSettings());
}

}  // namespace qvn::addons::upload
