#pragma once
// Errors of calls to the service's API.
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn {

// A failed service call; statusCode and response are absent when no HTTP answer was received.
class APIError : public std::runtime_error {
 public:
  explicit APIError(const std::string& message, std::optional<int> statusCode = std::nullopt,
                    std::optional<nlohmann::json> response = std::nullopt)
      : std::runtime_error(message), statusCode_(statusCode), response_(std::move(response)) {}
  // The HTTP status, when there was one.
  const std::optional<int>& statusCode() const { return statusCode_; }
  // The HTTP response body (parsed or as text), when there was one.
  const std::optional<nlohmann::json>& response() const { return response_; }

 private:
  std::optional<int> statusCode_;
  std::optional<nlohmann::json> response_;
};

// Credentials missing or invalid (HTTP 401).
class UnauthenticatedError : public APIError {
 public:
  using APIError::APIError;
};

// Authenticated, but the operation is not permitted (HTTP 403).
class UnauthorizedError : public APIError {
 public:
  using APIError::APIError;
};

}  // namespace qvn
