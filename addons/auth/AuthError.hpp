#pragma once
// A device-login step that cannot go on; the message is the line the user and the log see.
#include <stdexcept>

namespace qvn::addons::auth {

class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qvn::addons::auth
