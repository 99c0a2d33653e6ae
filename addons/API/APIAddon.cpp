// The API addon: settles the service URL when it loads and contributes createAPIHandler.
#include <stdexcept>

#include "addons/API/DefaultAPIHandler.hpp"
#include "addons/API/DeviceAPIHandler.hpp"
#include "addons/API/ServiceURL.hpp"
#include "app/AddonRecord.hpp"

namespace qvn::addons::api {
namespace {

// A missing type counts as "default", and matching is exact, so "Device" raises invalid_argument.
// The default client takes nothing from options but the base URL, while the device client also
// checks the credentials in its constructor and can throw from here.
std::unique_ptr<APIHandler> createAPIHandler(const std::optional<std::string>& clientType,
                                             const APIHandlerOptions& options) {
  const std::string type = clientType.value_or("default");
  if (type == "default") return std::make_unique<DefaultAPIHandler>(options.baseUrl);
  if (type == "device") return std::make_unique<DeviceAPIHandler>(options.baseUrl, options.credentials);
  throw std::invalid_argument("Unknown API handler type: " + type);
}

AddonRecord apiAddon() {
  AddonRecord record("API");
  // Settling at startup fixes the base URL before a client built without one asks for it.
  record.startup = [] { settleServiceURL(); };
  record.createAPIHandler = createAPIHandler;
  return record;
}

}  // namespace
}  // namespace qvn::addons::api

QVN_REGISTER_ADDON(qvn::addons::api::apiAddon)
