#pragma once
// Text as UTF-8 bytes.
#include <string>
#include <string_view>

namespace qvn {

// Returns valid UTF-8 as is; other bytes are decoded with the locale's encoding, then cp950, then Latin-1
// (which always succeeds), and re-encoded as UTF-8.
std::string utf8(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool isValidUtf8(std::string_view bytes);

// The interface language: the system locale when it is one of languages(), otherwise "english".
std::string detectOSLanguage();

}  // namespace qvn
