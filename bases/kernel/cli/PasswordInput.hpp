#pragma once
// Where the Basic-auth password of --auth-password comes from, so that it need not stand in the
// process list: the option's value, "-" for a prompt without echo, or QVN_AUTH_PASSWORD.
#include <optional>
#include <string>

#include "bases/kernel/Settings.hpp"

namespace qvn::kernel {

// given "-": asks on the terminal without echo, or reads one line from standard input when there is
// no terminal; given another value: that value; not given: QVN_AUTH_PASSWORD when set, else absent.
// Raises UserInterrupt on Ctrl+C at the prompt.
std::optional<std::string> resolveAuthPassword(const std::optional<std::string>& given);

}  // namespace qvn::kernel
