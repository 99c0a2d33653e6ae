#pragma once
// The --json result file of a share.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::kernel {

// What the result file needs from the parsed arguments.
struct JSONResultArguments {
  std::optional<std::string> json;  // the --json path (no file when absent)
  std::string file;                 // the path given to share
  bool upload = false;              // whether --upload was given
};

// The result object, keys in order: file, file_size, upload_mode, tunnel_type, link, e2ee, user.
nlohmann::ordered_json buildJSONResult(const JSONResultArguments& args, std::uint64_t size, const std::string& link,
                                       const std::optional<std::string>& tunnelType, bool e2ee);

// An operation writing the result file and printing "Sharing information saved to {path}", or an empty
// function when no --json path is set. A failed write prints "Failed to write JSON file: {error}" and is
// reported through sendException; the share goes on.
std::function<void()> getJSONWriter(const JSONResultArguments& args, std::uint64_t size, const std::string& link,
                                    const std::optional<std::string>& tunnelType = std::nullopt, bool e2ee = false);

}  // namespace qvn::kernel
