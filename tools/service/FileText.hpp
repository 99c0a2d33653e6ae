#pragma once
// Small files read whole: pages, certificates, and keys or secrets kept in files.
#include <optional>
#include <string>

namespace qvn::service {

// The file's bytes; nullopt when it cannot be opened or read (errno tells why).
std::optional<std::string> readFileText(const std::string& path);
// The same without the line ends and spaces that follow a key written by hand or by echo.
std::optional<std::string> readKeyText(const std::string& path);

}  // namespace qvn::service
