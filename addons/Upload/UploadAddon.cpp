// The "Upload" addon: the push and pull uploads behind createUploadStrategy.
#include "addons/Upload/UploadStrategyFactory.hpp"
#include "app/AddonRecord.hpp"

namespace qvn::addons::upload {
namespace {

AddonRecord uploadAddon() {
  AddonRecord record("Upload");
  record.load = loadUploadSettings;
  record.createUploadStrategy = [](const std::optional<std::string>& serialNumber,
                                   const std::optional<std::string>& preferredMode,
                                   bool e2ee) -> std::unique_ptr<UploadStrategy> {
    return createUploadStrategy(serialNumber, preferredMode, e2ee);
  };
  return record;
}

}  // namespace
}  // namespace qvn::addons::upload

QVN_REGISTER_ADDON(qvn::addons::upload::uploadAddon)
