/*
 * Answers each request with the same fixed refusal and ignores the arguments, so a caller that
 * tests "success" takes its ordinary failure path without needing a catch clause.
 */
#include "app/api/APIHandler.hpp"

namespace qvn {

nlohmann::json DummyAPIHandler::dummyReply() {
  return {{"success", false}, {"message", "Dummy API handler - no real requests made"}};
}

// A loopback address that fills the interface; the request methods below do not connect to it.
std::string DummyAPIHandler::getServerURL() { return "http://127.0.0.1"; }

nlohmann::json DummyAPIHandler::get(const std::string&, const nlohmann::json&, const std::string&,
                                    const RequestOptions&) {
  return dummyReply();
}

nlohmann::json DummyAPIHandler::post(const std::string&, const nlohmann::json&, const std::optional<nlohmann::json>&,
                                     const std::string&, bool, const RequestOptions&) {
  return dummyReply();
}

nlohmann::json DummyAPIHandler::put(const std::string&, const std::string&, const std::string&, const RequestOptions&) {
  return dummyReply();
}

}  // namespace qvn
