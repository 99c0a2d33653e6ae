#pragma once
// The public STUN servers both ends of a transfer use to learn their public addresses.
#include <string>
#include <vector>

namespace qvn::webrtc {

// Five STUN servers, no TURN: a transfer that needs a relay goes over HTTP instead.
const std::vector<std::string>& defaultIceServerUrls();

}  // namespace qvn::webrtc
