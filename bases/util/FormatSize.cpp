/*
 * Picks a decimal unit by repeated steps of 1000, then a number of decimals from the size itself.
 */
#include "bases/util/FormatSize.hpp"

#include <cstdio>

#include "bases/util/Units.hpp"

namespace qvn::util {

std::string formatSize(std::uint64_t bytes, std::optional<int> decimals, std::optional<bool> plural) {
  if (bytes < 1000) {
    const bool manyBytes = plural.value_or(true);
    return std::to_string(bytes) + (manyBytes ? " Bytes" : " Byte");
  }
  static constexpr char prefixes[] = {'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'};
  long double unit = 1000.0L;
  std::size_t index = 0;
  // For 2000000 the unit moves once, from 1000 to 1000000, giving "2M"; the index check stops at
  // the last prefix.
  while (index + 1 < sizeof(prefixes) && static_cast<long double>(bytes) >= unit * 1000.0L) {
    unit *= 1000.0L;
    ++index;
  }
  // These limits are binary while the units are decimal, so 1000000000 bytes still prints without
  // decimals, as "1G".
  int places = bytes < ONE_GB ? 0 : bytes < ONE_TB ? 1 : 2;
  if (decimals) places = *decimals < 0 ? 0 : *decimals;
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.*Lf%c", places, static_cast<long double>(bytes) / unit, prefixes[index]);
  return buffer;
}

}  // namespace qvn::util
