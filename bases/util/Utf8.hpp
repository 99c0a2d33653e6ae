#pragma once
// Text as UTF-8 bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace qvn::util {

// Returns valid UTF-8 as is; other bytes are decoded with the locale's encoding, then cp950, then Latin-1
// (which always succeeds), and re-encoded as UTF-8.
std::string utf8(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool isValidUtf8(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at text[i] (1 to 4), or 0 when none starts there
// (overlong forms, surrogates and code points beyond U+10FFFF are not valid).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// ISO-8859-1 bytes as UTF-8.
std::string latin1ToUtf8(std::string_view bytes);

}  // namespace qvn::util
