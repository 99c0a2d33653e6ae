/*
 * Turns an exception_ptr into text by rethrowing it, and logs that text at debug level behind a
 * context message.
 */
#include "bases/webrtc/AsyncLoopExceptionMixin.hpp"

#include <stdexcept>

#include "bases/kernel/Logging.hpp"

namespace qvn::webrtc {

std::string describeError(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so it is answered first.
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void AsyncLoopExceptionMixin::handleLoopException(const std::string& message, std::exception_ptr error) const {
  const std::string& text = message.empty() ? std::string("Unhandled exception in async task") : message;
  kernel::getLogger(loggerName_)->debug("{}: {}", text, describeError(error));
}

}  // namespace qvn::webrtc
