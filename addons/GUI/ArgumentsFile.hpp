#pragma once
// The argument file "qvn_arguments.txt": command-line options the form does not show, one command line
// per line, merged over the form's values for every run started from the window.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bases/kernel/cli/CLIParser.hpp"
#include "bases/kernel/cli/ParsedArguments.hpp"

namespace qvn::addons::gui {

inline constexpr const char* ARGUMENTS_FILE_NAME = "qvn_arguments.txt";

// The file beside the executable, else the one in the storage directory; nullopt when neither exists.
std::optional<std::filesystem::path> findArgumentsFile(const std::filesystem::path& executablePath);

// "share" followed by the words of every usable line; account commands are skipped when shareOnly.
std::vector<std::string> convertFileToArgv(const std::filesystem::path& path, bool shareOnly = true);

// The global options the argument file sets (the log level before the window opens), or nullopt.
std::optional<kernel::GlobalOptions> parseEarlyArguments(const std::filesystem::path& executablePath);

// Base's values with over's laid on top wherever over holds something (not null, false or zero);
// over's path only when it exists.
kernel::ParsedArguments mergeNamespaces(const kernel::ParsedArguments& base, const kernel::ParsedArguments& over);

// The command-line defaults, then the form's values, then the argument file's. An invalid option in the
// file throws kernel::ParseError, as on the command line.
kernel::ParsedArguments parseAdvancedArguments(const kernel::ParsedArguments& formValues,
                                               const std::filesystem::path& executablePath);

}  // namespace qvn::addons::gui
