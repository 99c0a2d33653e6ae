#pragma once
// The tunnel routes: the relays this service offers for a share's size (signed requests only),
// the relay tokens that its relays check offline, and the usage clients report per tunnel domain.
//
//   GET  /api/tunnels?size=<bytes>        [{"domain": ..., "maxSize": ...}, ...]
//   GET  /api/tunnel/token[?relay=<name>] {"token": ..., "expires_in": ...}
//   POST /api/tunnel/<domain>/usage       {"usage": <bytes>}
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "tools/service/HttpServer.hpp"
#include "tools/service/RequestSignature.hpp"
#include "tools/service/SessionTokens.hpp"
#include "tools/service/Store.hpp"
#include "tools/service/TunnelTokens.hpp"

namespace qvn::service {

struct RelayEntry {
  std::string domain;
  std::optional<std::uint64_t> maxSize;  // the largest share it takes; absent: any
};

// "DOMAIN" or "DOMAIN=SIZE", SIZE as parseSize takes it (bytes, or K, M, G or T); raises
// std::invalid_argument on anything else.
RelayEntry parseRelayEntry(const std::string& text);

struct TunnelConfig {
  std::vector<RelayEntry> relays;
  std::int64_t tokenLifetime = 300;
  std::int64_t allowedSkew = 300;
};

class TunnelService {
 public:
  TunnelService(TunnelConfig config, const std::string& dataDir, Store& store, const KeyPair& endorsement,
                std::shared_ptr<spdlog::logger> log);

  // The answer to one of the tunnel routes; absent for any other request.
  std::optional<Response> handle(const Request& request);

  const std::string& tokenPublicKey() const { return tokens_.publicKey(); }
  // Tests and the bench replace the clock; Unix seconds.
  std::function<std::int64_t()> clock;

 private:
  Response listRelays(const Request& request);
  Response issueToken(const Request& request);
  Response recordUsage(const Request& request, const std::string& domain);
  // The configured relay a tunnel domain belongs to (the relay itself or "<label>.<relay>").
  const RelayEntry* relayOf(const std::string& domain) const;

  TunnelConfig config_;
  Store& store_;
  TunnelTokens tokens_;
  SessionTokens sessions_;
  RequestSignature signatures_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace qvn::service
