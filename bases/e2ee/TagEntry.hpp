#pragma once
// One stored GCM tag: {"chunkIndex": n, "tag": "<Base64 of 16 bytes>"}.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn::e2ee {

struct TagEntry {
  std::uint64_t chunkIndex = 0;
  std::string tag;  // standard Base64

  bool operator==(const TagEntry&) const = default;
};

// Key order chunkIndex, tag.
nlohmann::ordered_json tagEntryToJson(const TagEntry& entry);
nlohmann::ordered_json tagListToJson(const std::vector<TagEntry>& entries);
// Raises nlohmann::json::exception on a missing or mistyped field.
TagEntry tagEntryFromJson(const nlohmann::json& value);
std::vector<TagEntry> tagListFromJson(const nlohmann::json& value);

}  // namespace qvn::e2ee
