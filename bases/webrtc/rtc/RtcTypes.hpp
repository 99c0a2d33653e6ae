#pragma once
// Plain values exchanged with the WebRTC stack wrapper; none of the stack's own types leak out.
#include <string>
#include <vector>

namespace qvn::rtc {

struct IceServer {
  std::string url;  // "stun:host:port"
  std::string username;
  std::string password;
};

struct Description {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct Candidate {
  std::string candidate;  // the candidate attribute line, "candidate:..."
  std::string sdpMid;
  int sdpMLineIndex = 0;
};

// The peer's limit when its SDP carries no a=max-message-size (RFC 8841 default).
inline constexpr std::size_t DEFAULT_REMOTE_MAX_MESSAGE_SIZE = 65536;

// Reads a=max-message-size from an SDP; the RFC default when absent, 0 means "no limit" there.
std::size_t parseMaxMessageSize(const std::string& sdp);

// Turns the stack's quiet logging on or off (off unless asked for).
void setStackLogging(bool verbose);

}  // namespace qvn::rtc
