#pragma once
// The share flow: a file or folder becomes a public link served from this machine.
#include "bases/kernel/cli/ParsedArguments.hpp"

namespace qvn {

struct ShareOptions {
  bool desktop = false;  // run from the desktop front end (extra hints, no Ctrl+C line)
};

// Returns the exit status: 0 after a normal stop or Ctrl+C, 1 after a reported failure.
int processFileSharing(ParsedArguments& args, const ShareOptions& options = {});

// The parent directory and the last component of a path, as the server serves it.
struct SplitPath {
  std::string directory;
  std::string name;
};
SplitPath splitSharedPath(const std::string& path);

}  // namespace qvn
