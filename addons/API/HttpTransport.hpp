#pragma once
// The service clients' HTTP: requests built from RequestOptions and sent through libcurl, failures
// raised by kind (app/api/RequestError.hpp).
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/api/APIHandler.hpp"
#include "app/api/RequestError.hpp"
#include "bases/util/HeaderList.hpp"

namespace qvn::addons::api {

// A request ready for the wire.
struct PreparedRequest {
  std::string method;
  std::string url;
  util::HeaderList headers;
  std::optional<std::string> body;
  std::optional<RequestTimeout> timeout;
};

// A query or form value as text: booleans "True"/"False", numbers in decimal, text unchanged.
std::string formValue(const nlohmann::json& value);
// The standard form encoding of the fields (UTF-8, percent-encoded, a space as "+"); lists repeat the name.
std::string formEncode(const nlohmann::json& fields);
// The URL with the parameters appended to any query it already has.
std::string withQuery(const std::string& url, const nlohmann::json& params);

// The request for method and url: query from options.params, then the body from files (multipart with
// the form fields), else form fields, else the JSON body, else the raw body. Content types the caller set
// are kept.
PreparedRequest prepareRequest(const std::string& method, const std::string& url, const RequestOptions& options);

// A cookie-keeping connection: one libcurl handle, so the connection and the cookies one answer sets go
// along with the next request. One thread at a time.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // The answer whatever its status; transport failures raise by kind.
  HTTPResponse send(const PreparedRequest& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Raises the RequestError kind for a failed libcurl transfer (a CURLcode), naming the url and the
// transfer's error text.
[[noreturn]] void raiseTransportError(int curlCode, const std::string& url, const char* detail);
// A libcurl header callback that keeps the headers of the last response in the HeaderList at target.
std::size_t collectResponseHeader(char* data, std::size_t size, std::size_t count, void* target);

// One request on a connection of its own.
HTTPResponse sendOnce(const PreparedRequest& request);

}  // namespace qvn::addons::api
