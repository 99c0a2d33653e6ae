/*
 * Hands addon records to the kernel's manager as shared const modules and casts them back when the
 * core asks.
 */
#include "app/AddonRecord.hpp"

#include "bases/kernel/AddonsManager.hpp"

namespace qvn {

void registerAddon(AddonRecord record) {
  kernel::registerAddonModule(std::make_shared<const AddonRecord>(std::move(record)));
}

std::shared_ptr<const AddonRecord> loadedAddonRecord(const std::string& name) {
  return std::dynamic_pointer_cast<const AddonRecord>(kernel::AddonsManager::getInstance().getAddonModule(name));
}

}  // namespace qvn
