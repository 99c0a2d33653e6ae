/*
 * Turns the text of a Range header into a start and an optional inclusive end. parseRange consumes
 * the value from left to right through readNumber, and each rejection leaves through fail, which
 * gives the reason and no range.
 */
#include "bases/server/RangeHeader.hpp"

#include <charconv>
#include <string>

#include "bases/util/AsciiText.hpp"

namespace qvn::server {

namespace {

// Takes the leading digits off s: "500-999" gives 500 and leaves "-999". With no digits, or a
// number beyond 64 bits, s stays as it was.
bool readNumber(std::string_view& s, std::uint64_t& out) {
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + digits, out);
  if (ec != std::errc() || ptr != s.data() + digits) return false;
  s.remove_prefix(digits);
  return true;
}

std::optional<ByteRange> fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return std::nullopt;
}

}  // namespace

std::optional<ByteRange> parseRange(std::string_view value, std::string* error) {
  if (error) error->clear();
  std::string_view v = util::asciiTrim(value, util::ASCII_WHITESPACE);
  if (v.empty()) return std::nullopt;
  auto at = v.find("bytes=");
  if (at == std::string_view::npos) return fail(error, "Invalid Range header: " + std::string(v));
  std::string_view rest = v.substr(at + 6);
  ByteRange range;
  if (!readNumber(rest, range.start)) return fail(error, "Invalid Range header: " + std::string(v));
  if (rest.empty() || rest.front() != '-') return fail(error, "Invalid Range header: " + std::string(v));
  rest.remove_prefix(1);
  if (!rest.empty()) {
    std::uint64_t end = 0;
    // Text left over after the end number is refused: "0-1,5-6" still has ",5-6" at this point.
    if (!readNumber(rest, end) || !rest.empty()) return fail(error, "Invalid Range header: " + std::string(v));
    if (end < range.start) return fail(error, "Invalid Range: end before start: " + std::string(v));
    range.end = end;
  }
  return range;
}

}  // namespace qvn::server
