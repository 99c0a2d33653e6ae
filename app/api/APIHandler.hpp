#pragma once
// The service-API client interface, the options of its requests and of its factory, and the inert
// client used when the API addon is absent.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/util/HeaderList.hpp"

namespace qvn {

// The namespace path segment most endpoints live under; an empty one means the service's root.
inline constexpr const char* DEFAULT_API_NAMESPACE = "api";

// One file of a multipart form.
struct FormFile {
  std::string field{};
  std::string fileName{};
  std::string content{};
  std::string contentType = "application/octet-stream";
};

// Seconds to connect, and seconds without a byte arriving once connected.
struct RequestTimeout {
  double connect = 0;
  double read = 0;
};

// Everything a request may carry besides its method, endpoint and namespace. Query and form values
// that are not text go as text: booleans as "True"/"False", numbers in decimal.
struct RequestOptions {
  nlohmann::json params = nlohmann::json::object();  // query parameters
  nlohmann::json data = nlohmann::json::object();    // form fields
  std::optional<nlohmann::json> json{};              // a JSON body
  std::vector<FormFile> files{};                     // multipart parts (with data as the other fields)
  std::optional<std::string> body{};                 // a raw body
  util::HeaderList headers{};                        // extra headers; they win over the client's own
  std::optional<RequestTimeout> timeout{};           // none: the HTTP client's default
};

// A client of the service's API; every call returns the parsed JSON reply. Failures are the kinds of
// app/api/RequestError.hpp and app/api/APIError.hpp.
class APIHandler {
 public:
  virtual ~APIHandler() = default;
  // The service's base address.
  virtual std::string getServerURL() = 0;
  // GET endpoint with query parameters (options.params are added to them).
  virtual nlohmann::json get(const std::string& endpoint, const nlohmann::json& params = nlohmann::json::object(),
                             const std::string& ns = DEFAULT_API_NAMESPACE, const RequestOptions& options = {}) = 0;
  // POST endpoint with form fields and/or a JSON body; csrf first fetches the page for its form token.
  virtual nlohmann::json post(const std::string& endpoint, const nlohmann::json& data = nlohmann::json::object(),
                              const std::optional<nlohmann::json>& json = std::nullopt,
                              const std::string& ns = DEFAULT_API_NAMESPACE, bool csrf = false,
                              const RequestOptions& options = {}) = 0;
  // PUT endpoint with a raw body.
  virtual nlohmann::json put(const std::string& endpoint, const std::string& body = std::string(),
                             const std::string& ns = DEFAULT_API_NAMESPACE, const RequestOptions& options = {}) = 0;
};

// Makes no network requests: every call answers {"success": false, "message": ...}.
class DummyAPIHandler : public APIHandler {
 public:
  // The reply of every call.
  static nlohmann::json dummyReply();
  std::string getServerURL() override;
  nlohmann::json get(const std::string& endpoint, const nlohmann::json& params = nlohmann::json::object(),
                     const std::string& ns = DEFAULT_API_NAMESPACE, const RequestOptions& options = {}) override;
  nlohmann::json post(const std::string& endpoint, const nlohmann::json& data = nlohmann::json::object(),
                      const std::optional<nlohmann::json>& json = std::nullopt,
                      const std::string& ns = DEFAULT_API_NAMESPACE, bool csrf = false,
                      const RequestOptions& options = {}) override;
  nlohmann::json put(const std::string& endpoint, const std::string& body = std::string(),
                     const std::string& ns = DEFAULT_API_NAMESPACE, const RequestOptions& options = {}) override;
};

// What a device-signed client needs: the session token and identity of the device login, its private
// key and the crypto that signs with it.
struct DeviceCredentials {
  std::string sessionToken{};                       // PASETO v3.public text
  std::string deviceId{};                           // the public device identifier, 32 hex digits
  std::string privateKey{};                         // ECDSA P-384, base64 of DER PKCS#8
  std::optional<crypto::CryptoInterface> crypto{};  // signs the requests
  long long serverTime = 0;                         // the service's time at device binding, Unix seconds
};

// The options of createAPIHandler: a base URL (none: the service's) and, for "device", the credentials.
struct APIHandlerOptions {
  std::optional<std::string> baseUrl{};
  DeviceCredentials credentials{};
};

// The API addon's "createAPIHandler": a new client for the handler type (empty = "default", "device").
using APIHandlerFactory = std::function<std::unique_ptr<APIHandler>(const std::optional<std::string>& clientType,
                                                                    const APIHandlerOptions& options)>;

}  // namespace qvn
