#pragma once
// The download flow: fetch a link from the command line.
#include "bases/kernel/cli/ParsedArguments.hpp"

namespace qvn {

// 0 when the file was written, 1 after "Download failed: ..." was reported. Ctrl+C passes through.
int processDownload(const kernel::ParsedArguments& args);

}  // namespace qvn
