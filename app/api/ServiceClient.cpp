/*
 * Picks the API addon's client when one can be had and otherwise returns the inert one.
 */
#include "app/api/ServiceClient.hpp"

#include "app/AddonRecord.hpp"
#include "bases/kernel/SettingsGetter.hpp"

namespace qvn {

std::unique_ptr<APIHandler> getAPIHandler(const std::optional<std::string>& clientType,
                                          const APIHandlerOptions& options) {
  if (kernel::SettingsGetter::getInstance().hasSupport("API")) {
    const auto record = loadedAddonRecord("API");
    // A missing record, an absent factory and a factory returning null all reach the fallback; an
    // exception from the factory does not.
    if (record && record->createAPIHandler)
      if (auto handler = record->createAPIHandler(clientType, options)) return handler;
  }
  return std::make_unique<DummyAPIHandler>();
}

}  // namespace qvn
