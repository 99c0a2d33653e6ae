#pragma once
// Secrets from the environment or a ".secret" JSON file; never logged.
#include <filesystem>
#include <optional>
#include <string>

namespace qvn::kernel {

// The environment variable named `key` when set and not empty; otherwise the value under `key` in the JSON
// object of `fileName` in the working directory (or, when absent there, in the program's base directory);
// nullopt when none. A file that is not a JSON object is ignored with a warning that names only the file.
std::optional<std::string> getSecret(const std::string& key, const std::string& fileName = ".secret");

// The program's base directory: the settings' base directory, else the directory of the executable.
std::filesystem::path programBaseDir();

}  // namespace qvn::kernel
