#pragma once
// Typed option validators; their messages reach the user as "argument --opt: {message}".
#include <stdexcept>
#include <string>

namespace qvn::kernel {

// A value that an option does not accept.
class ArgumentTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// 1024 to 65535.
int validatePort(const std::string& text);
// Whole seconds, not negative.
int validateTimeout(const std::string& text);
// Not negative.
int validateMaxDownloads(const std::string& text);
// Any whole number.
int validateInteger(const std::string& text);
// An existing path (returned unchanged) or DEBUG, INFO, WARNING, ERROR, CRITICAL in any case (upper-cased).
std::string validateLogLevel(const std::string& text);
// One of the retention labels, in their order.
std::string validateRetention(const std::string& text);

}  // namespace qvn::kernel
