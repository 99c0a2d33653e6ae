#pragma once
// The share flow: a file or folder becomes a public link served from this machine.
#include "app/ShareSession.hpp"
#include "bases/kernel/cli/ParsedArguments.hpp"

namespace qvn {

// Runs one share with the terminal front end. Returns the exit status: 0 after a normal stop or
// Ctrl+C, 1 after a reported failure.
int processFileSharing(kernel::ParsedArguments& args, const ShareOptions& options = {});

}  // namespace qvn
