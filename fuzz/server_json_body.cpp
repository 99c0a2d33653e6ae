// POST bodies of any shape: the bounded parse refuses exactly the bodies nested too deeply or not
// JSON, and whatever it accepts survives what the routes do with a body (copies, dumps, lookups).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bases/server/JsonText.hpp"
#include "bases/util/BoundedJson.hpp"

namespace {

// The nesting the library's own parser sees, or nothing when it refuses the text.
std::optional<std::size_t> referenceDepth(std::string_view text) {
  std::size_t deepest = 0;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      deepest = std::max(deepest, static_cast<std::size_t>(depth) + 1);
    }
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded()) return std::nullopt;
  return deepest;
}

std::optional<std::string> textField(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reference = referenceDepth(text);
  const bool hasNul = text.find('\0') != std::string_view::npos;
  nlohmann::json body;
  try {
    body = qvn::util::parseBoundedJson(text);
  } catch (const qvn::util::JsonTooDeep&) {
    // Refused a body within the bound (the library stops reading at a NUL, the bounded parse does not).
    if (reference && *reference <= qvn::util::MAX_JSON_DEPTH && !hasNul) __builtin_trap();
    return 0;
  } catch (const qvn::util::InvalidJson&) {
    if (reference && !hasNul) __builtin_trap();  // the library accepts it
    return 0;
  }
  if (hasNul || !reference || *reference > qvn::util::MAX_JSON_DEPTH) __builtin_trap();

  // What the routes do with a body: copy it to another thread, read fields, write JSON back.
  const nlohmann::json copy = body;
  if (copy != body) __builtin_trap();
  const std::string dumped = body.dump();
  if (nlohmann::json::parse(dumped) != body) __builtin_trap();
  (void)qvn::server::toJsonText(nlohmann::ordered_json::parse(dumped));
  if (body.is_object()) {
    for (const char* key : {"peerId", "sdp", "type", "candidate", "sdpMid", "receivedBytes", "publicKey"}) {
      (void)textField(body, key);
    }
    if (auto it = body.find("clientInfo"); it != body.end() && it->is_object()) {
      for (const char* key : {"browser", "domain", "protocol", "userAgent", "detectedIp"}) {
        if (auto field = it->find(key); field != it->end() && field->is_string()) (void)field->get<std::string>();
      }
    }
  }
  return 0;
}
