/*
 * Reads whole files into strings.
 */
#include "tools/service/FileText.hpp"

#include <fstream>
#include <sstream>

namespace qvn::service {

std::optional<std::string> readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::optional<std::string> readKeyText(const std::string& path) {
  auto text = readFileText(path);
  // In text of nothing but line ends and spaces the search gives npos, and npos + 1 is 0, so
  // everything is erased.
  if (text) text->erase(text->find_last_not_of("\r\n ") + 1);
  return text;
}

}  // namespace qvn::service
