#pragma once
// The opaque "context" the service hands out with its replies: the latest one is held and sent back
// with every later request (query and JSON bodies as "context", raw chunk uploads as the header
// X-Upload-Context). Workers read and replace it concurrently; the last writer wins.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::addons::upload {

class ServerContext {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> context);
  // After any reply: a "context" member replaces the held one (null clears it); none leaves it.
  void apply(const nlohmann::json& reply);
  // After the announcement: the reply's "context", or none at all.
  void applyAnnouncement(const nlohmann::json& reply);
  // Adds "context" to query or JSON parameters when one is held.
  template <typename Json>
  void addTo(Json& parameters) const {
    if (const auto held = get()) parameters["context"] = *held;
  }

 private:
  static std::optional<std::string> contextOf(const nlohmann::json& value);
  mutable std::mutex mutex_;
  std::optional<std::string> context_;
};

}  // namespace qvn::addons::upload
