#pragma once
// What the relay reads from a tunnel client's frames: the fields it acts on, taken from any
// JSON value without trusting its shape.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::relay {

// Longest frame the relay takes from a client; an Authenticate carries a token.
inline constexpr std::size_t CLIENT_FRAME_LIMIT = 4096;

struct ClientMessage {
  enum class Kind { HELLO, ACCEPT, AUTHENTICATE, OTHER };
  Kind kind = Kind::OTHER;
  // Hello: false when the value is not an integer. A port outside 1..65535 asks for any port (0).
  bool helloValid = false;
  int helloPort = 0;
  // The text fields, each "" when absent or not text: "Accept" (a connection id) and those of
  // Authenticate; dataPort only when "port" is five or fewer digits.
  std::string connectionId;
  std::string answer, token, role;
  std::optional<int> dataPort;
};

ClientMessage readClientMessage(const nlohmann::json& message);

}  // namespace qvn::relay
