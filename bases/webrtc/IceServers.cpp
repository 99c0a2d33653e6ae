/*
 * Hands out one shared list, built on the first call and kept until exit, so the reference stays
 * valid.
 */
#include "bases/webrtc/IceServers.hpp"

namespace qvn::webrtc {

const std::vector<std::string>& defaultIceServerUrls() {
  static const std::vector<std::string> urls = {
      "stun:stun.l.google.com:19302",   "stun:stun.cloudflare.com:3478",   "stun:stun.nextcloud.com:443",
      "stun:global.stun.twilio.com:80", "stun:global.stun.twilio.com:443",
  };
  return urls;
}

}  // namespace qvn::webrtc
