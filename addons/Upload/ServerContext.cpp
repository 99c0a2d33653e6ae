/*
 * Both apply methods turn a reply's member into text through contextOf() and store it under the
 * mutex, while get() returns a copy that callers can use after the lock is released.
 */
#include "addons/Upload/ServerContext.hpp"

namespace qvn::addons::upload {

std::optional<std::string> ServerContext::get() const {
  std::lock_guard lock(mutex_);
  return context_;
}

void ServerContext::set(std::optional<std::string> context) {
  std::lock_guard lock(mutex_);
  context_ = std::move(context);
}

// A string is kept without JSON quotes; any other value becomes its JSON text, so the number 5 is
// held as "5".
std::optional<std::string> ServerContext::contextOf(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void ServerContext::apply(const nlohmann::json& reply) {
  if (!reply.is_object() || !reply.contains("context")) return;
  set(contextOf(reply["context"]));
}

void ServerContext::applyAnnouncement(const nlohmann::json& reply) {
  if (reply.is_object() && reply.contains("context")) {
    set(contextOf(reply["context"]));
  } else {
    set(std::nullopt);
  }
}

}  // namespace qvn::addons::upload
