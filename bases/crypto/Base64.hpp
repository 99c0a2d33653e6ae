#pragma once
// Standard Base64 (RFC 4648, with padding), strict on decode.
#include <string>
#include <string_view>

#include "bases/crypto/Bytes.hpp"

namespace qvn::crypto {

std::string base64Encode(ByteView data);
// Raises CryptoError on characters outside the alphabet, bad padding or a wrong length.
// Line breaks and surrounding white space are not accepted.
Bytes base64Decode(std::string_view text);

}  // namespace qvn::crypto
