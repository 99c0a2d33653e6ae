/*
 * Reads the message size limit a peer states in its SDP, falling back to the default.
 */
#include "bases/webrtc/rtc/RtcTypes.hpp"

#include <charconv>
#include <string_view>

namespace qvn::rtc {

std::size_t parseMaxMessageSize(const std::string& sdp) {
  static constexpr std::string_view key = "a=max-message-size:";
  auto pos = sdp.find(key);
  if (pos == std::string::npos) return DEFAULT_REMOTE_MAX_MESSAGE_SIZE;
  const char* begin = sdp.data() + pos + key.size();
  const char* end = sdp.data() + sdp.size();
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // No digits or an overflowing number gives the default. Text after the digits is ignored:
  // "262144\r\n" gives 262144.
  if (ec != std::errc() || ptr == begin) return DEFAULT_REMOTE_MAX_MESSAGE_SIZE;
  return value;
}

}  // namespace qvn::rtc
