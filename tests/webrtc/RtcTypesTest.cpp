/*
 * Checks how the message size limit is read from SDP text, using a table of descriptions and
 * expected sizes.
 */
#include <gtest/gtest.h>

#include "bases/webrtc/rtc/RtcTypes.hpp"

namespace qvn::rtc {
namespace {

TEST(RtcTypes, MaxMessageSizeFromSdp) {
  struct Case {
    const char* sdp;
    std::size_t expected;
  };
  // An explicit 0 comes back as 0, while a missing or non-numeric value gives the default.
  const Case cases[] = {
      {"v=0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n", 262144},
      {"v=0\r\na=max-message-size:65536\r\n", 65536},
      {"v=0\r\na=max-message-size:0\r\n", 0},
      {"v=0\r\na=sctp-port:5000\r\n", DEFAULT_REMOTE_MAX_MESSAGE_SIZE},
      {"v=0\r\na=max-message-size:abc\r\n", DEFAULT_REMOTE_MAX_MESSAGE_SIZE},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMaxMessageSize(c.sdp), c.expected) << c.sdp;
}

}  // namespace
}  // namespace qvn::rtc
