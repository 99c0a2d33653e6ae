#pragma once
// The plain service client: unsigned requests below the base URL.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "addons/API/HttpTransport.hpp"
#include "app/api/APIHandler.hpp"

namespace qvn::addons::api {

// The form token a login page carries, if it has one.
std::optional<std::string> findFormToken(const std::string& page);

class DefaultAPIHandler : public APIHandler {
 public:
  // baseUrl: none means the service's.
  explicit DefaultAPIHandler(std::optional<std::string> baseUrl = std::nullopt);

  // The addon-wide service URL, whatever this client's base URL.
  std::string getServerURL() override;
  nlohmann::json get(const std::string& endpoint, const nlohmann::json& params = nlohmann::json::object(),
                     const std::string& ns = DEFAULT_API_NAMESPACE, const RequestOptions& options = {}) override;
  nlohmann::json post(const std::string& endpoint, const nlohmann::json& data = nlohmann::json::object(),
                      const std::optional<nlohmann::json>& json = std::nullopt,
                      const std::string& ns = DEFAULT_API_NAMESPACE, bool csrf = false,
                      const RequestOptions& options = {}) override;
  nlohmann::json put(const std::string& endpoint, const std::string& body = std::string(),
                     const std::string& ns = DEFAULT_API_NAMESPACE, const RequestOptions& options = {}) override;

  // The request's URL: base URL (when withBaseURL) + "/" + namespace + "/" + endpoint, one leading "/"
  // of the endpoint dropped, no namespace segment for an empty namespace.
  std::string buildURL(const std::string& endpoint, const std::string& ns = DEFAULT_API_NAMESPACE,
                       bool withBaseURL = true) const;

  // The common path: sends through session when one is given, else on a connection of its own; raises
  // HTTPStatusError for a status of 400 or above and ResponseDecodingError for a body that is not JSON.
  virtual nlohmann::json handle(const std::string& method, const std::string& endpoint, const std::string& ns,
                                HttpSession* session, const RequestOptions& options);

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  nlohmann::json postWithFormToken(const std::string& endpoint, const std::string& ns, RequestOptions options);

  std::string baseUrl_;
};

}  // namespace qvn::addons::api
