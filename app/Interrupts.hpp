#pragma once
// Every subsystem's way of saying "the user pressed Ctrl+C", recognised in one place.
#include <exception>

namespace qvn {

// Whether the error is a user interrupt (the kernel's, the server's or the downloader's kind).
bool isUserInterrupt(const std::exception_ptr& error);

}  // namespace qvn
