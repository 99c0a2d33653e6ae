/*
 * Converts GCM tag entries between their struct form and JSON, singly or as lists, with the list
 * functions passing each element to the single-entry ones.
 */
#include "bases/e2ee/TagEntry.hpp"

namespace qvn::e2ee {

nlohmann::ordered_json tagEntryToJson(const TagEntry& entry) {
  nlohmann::ordered_json value;
  value["chunkIndex"] = entry.chunkIndex;
  value["tag"] = entry.tag;
  return value;
}

nlohmann::ordered_json tagListToJson(const std::vector<TagEntry>& entries) {
  // Starting from an explicit array makes an empty list serialise as [] instead of null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) list.push_back(tagEntryToJson(entry));
  return list;
}

TagEntry tagEntryFromJson(const nlohmann::json& value) {
  return {value.at("chunkIndex").get<std::uint64_t>(), value.at("tag").get<std::string>()};
}

std::vector<TagEntry> tagListFromJson(const nlohmann::json& value) {
  std::vector<TagEntry> entries;
  for (const auto& item : value) entries.push_back(tagEntryFromJson(item));
  return entries;
}

}  // namespace qvn::e2ee
