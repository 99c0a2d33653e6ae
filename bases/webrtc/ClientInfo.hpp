#pragma once
// What a receiver says about itself in its answer.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::webrtc {

struct ClientInfo {
  std::string browser = "unknown";
  std::string domain = "unknown";
  std::string protocol = "unknown";
  std::string userAgent = "unknown";
  bool isLocalConnection = false;
  std::optional<std::string> detectedIp;

  // Missing keys (or values of the wrong kind) keep their defaults.
  static ClientInfo fromJson(const nlohmann::json& object);
  nlohmann::ordered_json toJson() const;
};

}  // namespace qvn::webrtc
