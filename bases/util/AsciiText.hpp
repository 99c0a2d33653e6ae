#pragma once
// Small ASCII text helpers shared by the HTTP code of several subsystems.
#include <string>
#include <string_view>

namespace qvn {

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// The text with A-Z turned into a-z; other bytes unchanged.
std::string asciiLower(std::string_view text);

// Whether c is a space, tab, carriage return or line feed.
bool isAsciiSpace(char c);

// The text without the spaces, tabs, carriage returns and line feeds at either end.
std::string_view asciiTrim(std::string_view text);

// %XX sequences decoded; a '%' not followed by two hex digits is kept as it is, '+' stays '+'.
std::string percentDecode(std::string_view text);

}  // namespace qvn
