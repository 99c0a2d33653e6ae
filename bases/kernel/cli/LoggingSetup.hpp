#pragma once
// The logging configuration chosen on the command line.
#include <string>

namespace qvn::kernel {

// A level name (DEBUG, INFO, WARNING, ERROR in any case) or the path of a JSON logging configuration.
// Anything else ends as WARNING with a warning line. A configuration file the logging layer rejects
// throws LoggingConfigError.
void configureLogging(const std::string& levelOrFile);

}  // namespace qvn::kernel
