#pragma once
#include <string>

namespace qvn::webrtc {

// A fresh random 128-bit identifier as 32 lowercase hexadecimal digits.
std::string makePeerId();

}  // namespace qvn::webrtc
