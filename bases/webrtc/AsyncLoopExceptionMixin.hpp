#pragma once
// The error handler of an event loop: what escapes a background task is logged at debug level
// and never reaches the console.
#include <exception>
#include <string>

namespace qvn::webrtc {

class AsyncLoopExceptionMixin {
 public:
  virtual ~AsyncLoopExceptionMixin() = default;

 protected:
  explicit AsyncLoopExceptionMixin(std::string loggerName) : loggerName_(std::move(loggerName)) {}

  // Logs "<message>: <error>"; message defaults to "Unhandled exception in async task".
  void handleLoopException(const std::string& message, std::exception_ptr error) const;

 private:
  std::string loggerName_;
};

// The text of an exception_ptr's error ("unknown error" for a non-standard one).
std::string describeError(std::exception_ptr error);

}  // namespace qvn::webrtc
