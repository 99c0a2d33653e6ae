/*
 * Converts ClientInfo from and to JSON. Reading is tolerant, checking each value's type before
 * taking it, while writing emits every field in a fixed order, which ordered_json preserves.
 */
#include "bases/webrtc/ClientInfo.hpp"

namespace qvn::webrtc {
namespace {

void readText(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) out = it->get<std::string>();
}

}  // namespace

ClientInfo ClientInfo::fromJson(const nlohmann::json& object) {
  ClientInfo info;
  // A null or an array, for instance, yields an object with all defaults.
  if (!object.is_object()) return info;
  readText(object, "browser", info.browser);
  readText(object, "domain", info.domain);
  readText(object, "protocol", info.protocol);
  readText(object, "userAgent", info.userAgent);
  if (auto it = object.find("isLocalConnection"); it != object.end() && it->is_boolean()) {
    info.isLocalConnection = it->get<bool>();
  }
  // The null that toJson writes for an absent address is not a string, so reading it back leaves
  // detectedIp empty.
  if (auto it = object.find("detectedIp"); it != object.end() && it->is_string()) {
    info.detectedIp = it->get<std::string>();
  }
  return info;
}

nlohmann::ordered_json ClientInfo::toJson() const {
  nlohmann::ordered_json out;
  out["browser"] = browser;
  out["domain"] = domain;
  out["protocol"] = protocol;
  out["userAgent"] = userAgent;
  out["isLocalConnection"] = isLocalConnection;
  out["detectedIp"] = detectedIp ? nlohmann::ordered_json(*detectedIp) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace qvn::webrtc
