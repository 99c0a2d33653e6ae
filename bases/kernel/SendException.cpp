/*
 * Shows errors to the user on standard error and records them in the log. The overload for a
 * caught std::exception turns it into an exception_ptr and hands it to the exception_ptr overload,
 * which prints, logs and, if the setting asks for it, throws again. The message overload shares
 * the printing but has nothing to rethrow.
 */
#include "bases/kernel/SendException.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/Settings.hpp"

namespace qvn::kernel {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the raw type name is used.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? readable.get() : name;
}

// The error's kind and text, as written to the log in place of a trace.
std::string traceOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Prints the report; false when there was nothing to report.
bool printReport(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
                 const std::optional<std::string>& action, const std::optional<std::string>& errorPrefix) {
  // Returning false makes the callers stop, so an error with an empty text is neither logged by
  // them nor thrown again, even with RAISE_EXCEPTION set.
  if (message.empty()) {
    if (logger) logger->error("Incorrect argument: errorPrefix='{}' e='{}'", errorPrefix.value_or("None"), message);
    return false;
  }
  // With the prefix "Failed" and the message "disk full" the line reads "Failed: disk full".
  flushPrintError(errorPrefix ? *errorPrefix + ": " + message : message);
  flushPrintError(action ? *action : "Please try again or try later.");
  flushPrintError("");
  flushPrintError("If you still get the same problem, please contact us at " + supportUrl() + ".");
  flushPrintError("We will fix the problem as soon as possible.");
  flushPrintError("");
  return true;
}

}  // namespace

std::string describeException(const std::exception_ptr& error) {
  // A null pointer gives an empty text, which printReport then rejects.
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

void sendException(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
                   const std::optional<std::string>& action, const std::optional<std::string>& errorPrefix) {
  if (printReport(logger, message, action, errorPrefix) && logger) logger->error("{}", message);
}

void sendException(const std::shared_ptr<spdlog::logger>& logger, const std::exception_ptr& error,
                   const std::optional<std::string>& action, const std::optional<std::string>& errorPrefix) {
  const std::string message = describeException(error);
  if (!printReport(logger, message, action, errorPrefix)) return;
  if (logger) logger->error("{}\n{}", message, traceOf(error));
  // Comes last, so that the report is printed and logged before control leaves by the exception.
  if (error && raiseExceptionSetting()) std::rethrow_exception(error);
}

void sendException(const std::shared_ptr<spdlog::logger>& logger, const std::exception& error,
                   const std::optional<std::string>& action, const std::optional<std::string>& errorPrefix) {
  // Inside a catch block the current exception is the error itself, with its full type for re-raising.
  std::exception_ptr current = std::current_exception();
  bool isCurrent = false;
  if (current) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& handled) {
      // Comparing addresses shows whether the argument is the very object being handled. A copy,
      // or an exception of another catch block, does not match.
      isCurrent = &handled == &error;
    } catch (...) {
    }
  }
  // Without a match only the text survives: the log names std::runtime_error, and that is also the
  // type thrown again.
  if (!isCurrent) current = std::make_exception_ptr(std::runtime_error(error.what()));
  sendException(logger, current, action, errorPrefix);
}

}  // namespace qvn::kernel
