#pragma once
// Bringing the process up: settings and addons, the feature manager, interrupt handling.
#include <string>
#include <vector>

#include "bases/kernel/SettingsGetter.hpp"

namespace qvn {

// Detects the execution mode and directories and builds the settings object (which loads the addons).
kernel::SettingsGetter& setupSettings();

// Where the program runs from: its mode and base directory. A development run uses the program's
// directory, or the source tree above a build directory when the program's directory has no "static"
// tree but its parent has; an installed <prefix>/bin/qvn, whose page lies in <prefix>/share/quorvane,
// runs as the packaged program (EXECUTABLE) from that directory.
struct ProgramPlace {
  kernel::ExecutionMode mode;
  std::string baseDir;
};
ProgramPlace programPlace(const std::string& programDir);

// Whether the command-line front end runs (forwards to the settings object).
bool isCLIMode();

// Start-up in order: process arguments recorded, settings and addons, feature manager, SIGINT handler.
void startUp(const std::vector<std::string>& processArguments);

}  // namespace qvn
