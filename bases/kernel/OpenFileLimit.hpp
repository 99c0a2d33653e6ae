#pragma once
// The process's limit on open descriptors. Every connection, peer connection and open file of a
// share costs descriptors, and the usual soft limit of 1024 is far below what the system allows.
#include <cstdint>

namespace qvn::kernel {

// Raises the soft RLIMIT_NOFILE to the hard limit (never lowers it); returns the soft limit in
// force afterwards. A refusal by the system leaves the limit as it was.
std::uint64_t raiseOpenFileLimit();

}  // namespace qvn::kernel
