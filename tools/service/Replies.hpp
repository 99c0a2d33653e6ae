#pragma once
// JSON answers of the service's API: a body with "success" and, on refusal, "message".
#include <string>

#include <nlohmann/json.hpp>

#include "tools/service/HttpServer.hpp"

namespace qvn::service {

inline Response jsonReply(int status, const nlohmann::json& body) {
  return {status, "application/json", body.dump(), {}};
}

inline Response jsonRefusal(int status, const std::string& message) {
  return jsonReply(status, {{"success", false}, {"message", message}});
}

inline Response htmlReply(int status, const std::string& body) {
  return {status, "text/html; charset=utf-8", body, {}};
}

}  // namespace qvn::service
