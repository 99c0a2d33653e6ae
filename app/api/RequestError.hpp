#pragma once
// How a request to the service fails, by kind: callers retry the network kinds and read the status of
// an HTTP status error.
#include <stdexcept>
#include <string>

#include "bases/util/HeaderList.hpp"

namespace qvn {

// Any failed request that is not one of the service's own refusals (APIError.hpp).
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connect or read time-out passed.
class RequestTimeoutError : public RequestError {
 public:
  using RequestError::RequestError;
};

// The TLS handshake or the certificate check failed.
class RequestTLSError : public RequestError {
 public:
  using RequestError::RequestError;
};

// No connection: refused, unreachable, name not resolved.
class RequestConnectionError : public RequestError {
 public:
  using RequestError::RequestError;
};

// The connection broke mid-response, or the answer was not HTTP.
class RequestProtocolError : public RequestError {
 public:
  using RequestError::RequestError;
};

// The answer as received.
struct HTTPResponse {
  long status = 0;
  util::HeaderList headers{};
  std::string body{};
};

// A status of 400 or above, with the answer.
class HTTPStatusError : public RequestError {
 public:
  HTTPStatusError(const std::string& url, HTTPResponse response)
      : RequestError(std::to_string(response.status) + " error for url: " + url), response_(std::move(response)) {}
  long status() const { return response_.status; }
  const HTTPResponse& response() const { return response_; }

 private:
  HTTPResponse response_;
};

// A success answer whose body is not JSON.
class ResponseDecodingError : public RequestError {
 public:
  using RequestError::RequestError;
};

}  // namespace qvn
