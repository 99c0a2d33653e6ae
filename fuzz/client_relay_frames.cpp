// The frames a tunnel client reads from a relay, through the client's reader and its 256-byte
// limit: any bytes give frames or errors, never a crash or a stalled reader; every value read
// survives the client's own wire encoding unchanged, and a challenge is either answered with 64
// hex digits or refused as not a UUID.
#include <cstddef>
#include <cstdint>

#include "bases/tunnel/Authenticator.hpp"
#include "bases/tunnel/TunnelErrors.hpp"
#include "bases/tunnel/WireFormat.hpp"
#include "fuzz/FrameFeed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qvn::tunnel::Authenticator authenticator("fuzz-secret");
  qvn::fuzz::feedFrames(data, size, qvn::tunnel::DelimitedStream::MAX_FRAME_LENGTH, [](const nlohmann::json& value) {
    std::string wire = qvn::tunnel::encodeMessage(nlohmann::ordered_json::parse(value.dump()));
    if (wire.find('\0') != std::string::npos) __builtin_trap();
    if (nlohmann::json::parse(wire).dump() != value.dump()) __builtin_trap();
    if (!value.is_object() || !value.contains("Challenge")) return;
    const auto& field = value["Challenge"];
    std::string text = field.is_string() ? field.get<std::string>() : field.dump();
    try {
      std::string answer = authenticator.answer(text);
      if (answer.size() != 64 || !authenticator.validate(text, answer) || !qvn::tunnel::parseUuid(text))
        __builtin_trap();
    } catch (const qvn::tunnel::TunnelValueError&) {
      if (qvn::tunnel::parseUuid(text)) __builtin_trap();
    }
  });
  return 0;
}
