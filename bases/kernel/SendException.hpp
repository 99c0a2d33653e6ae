#pragma once
// How user-facing errors are shown: the error line, an advice line, the support lines; the error is logged.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

namespace qvn::kernel {

inline constexpr const char* DEFAULT_ERROR_PREFIX = "Oops, something went wrong";

// Reports a message (never re-raised). An empty message prints nothing and logs an "Incorrect argument" line.
// A null prefix prints the message alone.
void sendException(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
                   const std::optional<std::string>& action = std::nullopt,
                   const std::optional<std::string>& errorPrefix = std::string(DEFAULT_ERROR_PREFIX));

// Reports an error object; with RAISE_EXCEPTION="True" it is thrown again to the caller afterwards.
void sendException(const std::shared_ptr<spdlog::logger>& logger, const std::exception_ptr& error,
                   const std::optional<std::string>& action = std::nullopt,
                   const std::optional<std::string>& errorPrefix = std::string(DEFAULT_ERROR_PREFIX));

// Reports the error being handled (call inside a catch block); re-raised like the exception_ptr form.
void sendException(const std::shared_ptr<spdlog::logger>& logger, const std::exception& error,
                   const std::optional<std::string>& action = std::nullopt,
                   const std::optional<std::string>& errorPrefix = std::string(DEFAULT_ERROR_PREFIX));

// The text of an error object ("Unknown error" for one that is not a std::exception).
std::string describeException(const std::exception_ptr& error);

}  // namespace qvn::kernel
