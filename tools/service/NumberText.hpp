#pragma once
// Numbers written in options and requests: plain decimal digits, and sizes with a binary suffix.
#include <cctype>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace qvn::service {

// Decimal digits only (no sign, no space) that fit Number; nullopt for anything else.
template <typename Number>
std::optional<Number> decimalNumber(std::string_view text) {
  static_assert(std::is_integral_v<Number>);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "1048576", "512K", "100M", "10G", "2T" (either case; powers of 1024) that fit Number.
template <typename Number>
std::optional<Number> parseSize(std::string_view text) {
  constexpr std::string_view UNITS = "KMGT";
  std::size_t unit = text.empty() ? std::string_view::npos : UNITS.find(static_cast<char>(std::toupper(text.back())));
  int shift = unit == std::string_view::npos ? 0 : 10 * static_cast<int>(unit + 1);
  auto count = decimalNumber<Number>(shift ? text.substr(0, text.size() - 1) : text);
  if (!count || *count > (std::numeric_limits<Number>::max() >> shift)) return std::nullopt;
  return static_cast<Number>(*count << shift);
}

}  // namespace qvn::service
