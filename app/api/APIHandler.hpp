#pragma once
// The service-API client interface, and the inert client used when the API addon is absent.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn {

// A client of the service's API; every call returns the parsed JSON reply.
class APIHandler {
 public:
  virtual ~APIHandler() = default;
  // The service's base address.
  virtual std::string getServerURL() = 0;
  // GET endpoint with query parameters.
  virtual nlohmann::json get(const std::string& endpoint, const nlohmann::json& params = nlohmann::json::object()) = 0;
  // POST endpoint with a body.
  virtual nlohmann::json post(const std::string& endpoint, const nlohmann::json& body = nlohmann::json::object()) = 0;
  // PUT endpoint with a body.
  virtual nlohmann::json put(const std::string& endpoint, const nlohmann::json& body = nlohmann::json::object()) = 0;
};

// Makes no network requests: every call answers {"success": false, "message": ...}.
class DummyAPIHandler : public APIHandler {
 public:
  // The reply of every call.
  static nlohmann::json dummyReply();
  std::string getServerURL() override;
  nlohmann::json get(const std::string& endpoint, const nlohmann::json& params = nlohmann::json::object()) override;
  nlohmann::json post(const std::string& endpoint, const nlohmann::json& body = nlohmann::json::object()) override;
  nlohmann::json put(const std::string& endpoint, const nlohmann::json& body = nlohmann::json::object()) override;
};

// The API addon's "createAPIHandler": a new client for the handler type (empty = "default") and options.
using APIHandlerFactory = std::function<std::unique_ptr<APIHandler>(const std::optional<std::string>& clientType,
                                                                    const nlohmann::json& options)>;

}  // namespace qvn
