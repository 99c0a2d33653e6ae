#pragma once
// Where the rest of the program gets its service-API clients.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/api/APIHandler.hpp"

namespace qvn {

// A new service-API client, never null: the API addon's for the client type (empty = "default") and
// options, else a DummyAPIHandler.
std::unique_ptr<APIHandler> getAPIHandler(const std::optional<std::string>& clientType = std::nullopt,
                                          const APIHandlerOptions& options = {});

}  // namespace qvn
