/*
 * Looks a secret up in the environment first and then in a JSON file, which may lie in the working
 * directory or the program's base directory. Problems with the file end in a warning and nullopt,
 * not in an exception for the caller.
 */
#include "bases/kernel/Secret.hpp"

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "bases/kernel/Env.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/SettingsGetter.hpp"

namespace qvn::kernel {

namespace fs = std::filesystem;

fs::path programBaseDir() {
  // Checked first so that asking for the directory does not itself construct the settings.
  if (SettingsGetter::isConstructed()) {
    const auto& baseDir = SettingsGetter::getInstance().baseDir();
    if (baseDir && !baseDir->empty()) return *baseDir;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
  return fs::current_path(ec);
}

std::optional<std::string> getSecret(const std::string& key, const std::string& fileName) {
  if (const auto value = getEnv(key); value && !value->empty()) return value;
  std::error_code ec;
  fs::path file = fs::current_path(ec) / fileName;
  // Also taken when the working directory cannot be determined.
  if (ec || !fs::exists(file, ec)) file = programBaseDir() / fileName;
  if (!fs::exists(file, ec)) return std::nullopt;
  try {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open the file");
    const nlohmann::json secrets = nlohmann::json::parse(in);
    if (!secrets.is_object()) throw std::runtime_error("it does not hold a JSON object");
    const auto it = secrets.find(key);
    if (it == secrets.end() || it->is_null()) return std::nullopt;
    // Values that are not strings are returned as JSON text, so the number 12 becomes "12". An
    // empty string is returned as it is, unlike an empty environment variable.
    return it->is_string() ? it->get<std::string>() : it->dump();
  } catch (const std::exception& e) {
    // The parser's message may quote the file's content, so only the file is named.
    getLogger("Secret")->warn("Ignoring {}: not a readable JSON object", file.string());
    return std::nullopt;
  }
}

}  // namespace qvn::kernel
