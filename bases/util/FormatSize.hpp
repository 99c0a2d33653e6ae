#pragma once
// Sizes as people read them: "999 Bytes", "1K", "2M", "5.0G", "1.10T".
#include <cstdint>
#include <optional>
#include <string>

namespace qvn::util {

// Below 1000 bytes the count and " Bytes" (" Byte" with plural off); above, the value in the largest SI unit
// that fits with its letter, 0 decimals below 1 GiB, 1 below 1 TiB, 2 above, unless `decimals` is given.
std::string formatSize(std::uint64_t bytes, std::optional<int> decimals = std::nullopt,
                       std::optional<bool> plural = std::nullopt);

}  // namespace qvn::util
