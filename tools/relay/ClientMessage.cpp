/*
 * Turns one parsed JSON frame into a flat ClientMessage and tolerates wrong shapes: a value that
 * is no object gives the default OTHER, and a missing or mistyped text field reads as "". The text
 * fields are filled in for whatever kind results. When a frame holds several of the keys, "Hello"
 * decides the kind before "Accept", and "Accept" before "Authenticate".
 */
#include "tools/relay/ClientMessage.hpp"

#include <algorithm>
#include <cctype>

namespace qvn::relay {

namespace {

std::string stringField(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

ClientMessage readClientMessage(const nlohmann::json& message) {
  ClientMessage out;
  if (!message.is_object()) return out;
  out.connectionId = stringField(message, "Accept");
  out.answer = stringField(message, "Authenticate");
  out.token = stringField(message, "token");
  out.role = stringField(message, "role");
  std::string port = stringField(message, "port");
  // Five digits at most keep std::stoi within int; "99999" still passes, so this is not a range
  // check.
  if (!port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    out.dataPort = std::stoi(port);
  }
  if (auto hello = message.find("Hello"); hello != message.end()) {
    out.kind = ClientMessage::Kind::HELLO;
    if (hello->is_number_unsigned()) {
      out.helloValid = true;
      auto requested = hello->get<std::uint64_t>();
      out.helloPort = requested <= 65535 ? static_cast<int>(requested) : 0;
    } else if (hello->is_number_integer()) {
      out.helloValid = true;
      auto requested = hello->get<std::int64_t>();
      out.helloPort = requested > 0 && requested <= 65535 ? static_cast<int>(requested) : 0;
    }
  } else if (message.contains("Accept")) {
    out.kind = ClientMessage::Kind::ACCEPT;
  } else if (message.contains("Authenticate")) {
    out.kind = ClientMessage::Kind::AUTHENTICATE;
  }
  return out;
}

}  // namespace qvn::relay
