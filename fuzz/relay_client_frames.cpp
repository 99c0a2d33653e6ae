// The frames qvn-relay reads from a tunnel client, through its own reader and limit: whatever the
// bytes, each frame is read into the fields the relay acts on without a crash, and the checks it
// runs on them (challenge answer, token) only ever say yes or no.
#include <cstddef>
#include <cstdint>

#include "bases/tunnel/Authenticator.hpp"
#include "fuzz/FrameFeed.hpp"
#include "tools/relay/ClientMessage.hpp"
#include "tools/relay/TokenIssuer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qvn::relay::TokenIssuer issuer(std::string("fuzz-secret"), 300);
  static const std::string challenge = qvn::tunnel::randomUuid();
  qvn::fuzz::feedFrames(data, size, qvn::relay::CLIENT_FRAME_LIMIT, [](const nlohmann::json& value) {
    auto message = qvn::relay::readClientMessage(value);
    if (message.helloPort < 0 || message.helloPort > 65535) __builtin_trap();
    if (message.dataPort && (*message.dataPort < 0 || *message.dataPort > 99999)) __builtin_trap();
    if (message.kind == qvn::relay::ClientMessage::Kind::HELLO && !message.helloValid && message.helloPort != 0) {
      __builtin_trap();
    }
    if (!message.token.empty()) {
      (void)qvn::tunnel::Authenticator(message.token).validate(challenge, message.answer);
      (void)issuer.accepts(message.token, 1000);
    }
  });
  return 0;
}
