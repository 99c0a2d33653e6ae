#pragma once
// Header fields in order, as received or as a request will send them; names compare without
// regard to ASCII letter case.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::util {

class HeaderList {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  HeaderList() = default;
  HeaderList(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field even when one of that name is there: a received head keeps every line.
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Gives the first field of that name the value, or appends the field when there is none.
  void set(std::string_view name, std::string value);
  // The value of the first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  friend bool operator==(const HeaderList&, const HeaderList&) = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace qvn::util
