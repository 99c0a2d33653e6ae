// Range header values: a parsed range is always one well-formed range with end >= start.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bases/server/AuthMixin.hpp"
#include "bases/server/RangeHeader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string why;
  auto range = qvn::server::parseRange(input, &why);
  if (range) {
    if (!why.empty()) __builtin_trap();
    if (range->end && *range->end < range->start) __builtin_trap();
    if (input.find("bytes=") == std::string_view::npos) __builtin_trap();
  }
  // The same bytes as an Authorization header must never crash the credential check.
  (void)qvn::server::AuthMixin::check(std::string("Basic ") + std::string(input), "qvn", "secret");
  return 0;
}
