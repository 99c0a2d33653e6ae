#pragma once
// Small ASCII text helpers shared by the HTTP code of several subsystems.
#include <string>
#include <string_view>

namespace qvn::util {

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// The text with A-Z turned into a-z; other bytes unchanged.
std::string asciiLower(std::string_view text);
// The text with a-z turned into A-Z; other bytes unchanged.
std::string asciiUpper(std::string_view text);

// Whether the two texts are equal once A-Z are taken as a-z.
bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b);

// Whether c is a space, tab, carriage return or line feed.
bool isAsciiSpace(char c);

// What asciiTrim drops by default: space, tab, carriage return, line feed.
inline constexpr std::string_view ASCII_SPACE = " \t\r\n";
// Those and form feed and vertical tab: what std::isspace takes in the "C" locale.
inline constexpr std::string_view ASCII_WHITESPACE = " \t\r\n\f\v";
// The optional white space around an HTTP header value: space and tab.
inline constexpr std::string_view HTTP_OWS = " \t";

// The text without the characters of `drop` at either end.
std::string_view asciiTrim(std::string_view text, std::string_view drop = ASCII_SPACE);

// Every byte outside ASCII letters, digits, "-._~" and the characters of keepAlso written as %XX
// (upper-case hex); UTF-8 text is encoded byte by byte.
std::string percentEncode(std::string_view text, std::string_view keepAlso = {});

// %XX sequences decoded; a '%' not followed by two hex digits is kept as it is, '+' stays '+'.
std::string percentDecode(std::string_view text);

}  // namespace qvn::util
