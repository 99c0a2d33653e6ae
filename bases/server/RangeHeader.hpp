#pragma once
// The one form of "Range" the server honours: "bytes=<start>-[<end>]".
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn::server {

struct ByteRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;  // absent: to the end of the item
};

// Absent for anything but exactly one well-formed range (several ranges, suffix ranges, other
// units, an end before the start, numbers too big); `error` then says why, empty for a blank value.
std::optional<ByteRange> parseRange(std::string_view value, std::string* error = nullptr);

}  // namespace qvn::server
