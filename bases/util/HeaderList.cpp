/*
 * Linear, case-insensitive lookup over the ordered fields, where the first match wins.
 */
#include "bases/util/HeaderList.hpp"

#include "bases/util/AsciiText.hpp"

namespace qvn::util {

void HeaderList::set(std::string_view name, std::string value) {
  for (auto& field : fields_) {
    if (asciiEqualsIgnoreCase(field.first, name)) {
      // The field keeps its position and the spelling of its name; later fields of the same name
      // are left alone.
      field.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> HeaderList::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (asciiEqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace qvn::util
