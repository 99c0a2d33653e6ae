#include "bases/kernel/Constants.hpp"

#include <cstdlib>
#include <stdexcept>

namespace qvn {

namespace {
const char* DEFAULT_STATIC_SERVER = "https://quorvane.app";
}

std::size_t transferChunkSize() {
  static const std::size_t value = [] {
    const char* raw = std::getenv("TRANSFER_CHUNK_SIZE");
    if (!raw || !*raw) return DEFAULT_TRANSFER_CHUNK_SIZE;
    std::size_t used = 0;
    unsigned long long parsed = 0;
    try {
      parsed = std::stoull(raw, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != std::char_traits<char>::length(raw) || parsed == 0)
      throw std::invalid_argument(std::string("TRANSFER_CHUNK_SIZE must be a positive whole number of bytes, got \"") +
                                  raw + "\"");
    return static_cast<std::size_t>(parsed);
  }();
  return value;
}

const std::string& staticServer() {
  static const std::string value = [] {
    const char* raw = std::getenv("STATIC_SERVER");
    return std::string(raw && *raw ? raw : DEFAULT_STATIC_SERVER);
  }();
  return value;
}

}  // namespace qvn
