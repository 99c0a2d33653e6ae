/*
 * Answers the HTTP requests about tunnel relays: which relays can carry a share, tokens for using
 * them, and reports of the bytes carried. handle picks the handler by path and method and turns a
 * thrown Refusal into a JSON reply. The handlers work from the relay list in config_, whose names
 * are lower-cased when parsed, so request names are lower-cased before they are compared. Usage
 * totals go to the shared store.
 */
#include "tools/service/TunnelService.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bases/util/AsciiText.hpp"
#include "tools/service/NumberText.hpp"
#include "tools/service/Replies.hpp"

namespace qvn::service {

namespace {

using nlohmann::json;

// Accepts 1 to 253 characters, the longest a DNS name can be in text form. It judges the spelling
// only, not whether the name resolves.
bool validDomain(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  // The parameter is unsigned char because isalnum is undefined for negative values, which bytes
  // above 127 can become as plain char.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

// Takes "domain" or "domain=size". Without an equals sign, find gives npos, substr returns the
// whole text, and maxSize stays unset, which means no limit.
RelayEntry parseRelayEntry(const std::string& text) {
  RelayEntry entry;
  const auto equals = text.find('=');
  entry.domain = util::asciiLower(text.substr(0, equals));
  if (!validDomain(entry.domain)) throw std::invalid_argument("not a relay name: " + text);
  if (equals == std::string::npos) return entry;
  entry.maxSize = parseSize<std::uint64_t>(text.substr(equals + 1));
  if (!entry.maxSize) throw std::invalid_argument("not a size: " + text);
  return entry;
}

// Members initialise in declaration order, so config_ and sessions_ must be declared before
// signatures_, which uses both. The skew is read from config_ because the parameter has already
// been moved from.
TunnelService::TunnelService(TunnelConfig config, const std::string& dataDir, Store& store, const KeyPair& endorsement,
                             std::shared_ptr<spdlog::logger> log)
    : config_(std::move(config)),
      store_(store),
      tokens_(store, dataDir),
      sessions_(endorsement),
      signatures_(sessions_, store, config_.allowedSkew),
      log_(std::move(log)) {
  // Whole seconds since the Unix epoch; signature checks, token issue and usage reports all take
  // their time from here.
  clock = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

// An empty result means the path is not one of these routes, as opposed to a refusal, which is a
// reply.
std::optional<Response> TunnelService::handle(const Request& request) {
  // Trailing slashes are cut from a copy, so the signature check still receives the request with
  // its path as sent.
  std::string path = request.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const bool get = request.method == "GET" || request.method == "HEAD";
  try {
    if (path == "/api/tunnels") return get ? listRelays(request) : jsonRefusal(405, "Method not allowed");
    if (path == "/api/tunnel/token") return get ? issueToken(request) : jsonRefusal(405, "Method not allowed");
    static const std::string PREFIX = "/api/tunnel/", SUFFIX = "/usage";
    // The strict comparison demands a non-empty domain and keeps prefix and suffix from sharing a
    // slash, as they would in "/api/tunnel/usage". For "/api/tunnel/a.b/usage", 21 characters less
    // 12 and 6 leave the 3 of "a.b".
    if (path.size() > PREFIX.size() + SUFFIX.size() && path.compare(0, PREFIX.size(), PREFIX) == 0 &&
        path.compare(path.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0) {
      if (request.method != "POST") return jsonRefusal(405, "Method not allowed");
      return recordUsage(request, path.substr(PREFIX.size(), path.size() - PREFIX.size() - SUFFIX.size()));
    }
  } catch (const Refusal& refusal) {
    // Only thrown refusals are logged here, not those a handler returns itself. Other exceptions
    // pass on to the caller.
    log_->info("event=refused method={} path={} status={} reason=\"{}\" peer={}", request.method, path, refusal.status,
               refusal.message, request.peer);
    return jsonRefusal(refusal.status, refusal.message);
  }
  return std::nullopt;
}

Response TunnelService::listRelays(const Request& request) {
  // Relays are an account's feature: only a signed device learns them.
  VerifiedCaller caller = signatures_.verify(request, clock());
  auto size = decimalNumber<std::uint64_t>(request.queryValue("size"));
  if (!size) return jsonRefusal(400, "The size of the share is missing or not a number");
  json list = json::array();
  for (const RelayEntry& relay : config_.relays) {
    // The limit is inclusive: a relay with maxSize 500 is listed for size 500 and left out for
    // 501. One without a limit is always listed.
    if (relay.maxSize && *relay.maxSize < *size) continue;
    json record = {{"domain", relay.domain}};
    if (relay.maxSize) record["maxSize"] = *relay.maxSize;
    list.push_back(std::move(record));
  }
  log_->info("event=tunnels_listed serial={} size={} relays={}", caller.device.serialNumber, *size, list.size());
  return jsonReply(200, list);
}

Response TunnelService::issueToken(const Request& request) {
  std::vector<std::string> relays;
  const std::string named = util::asciiLower(request.queryValue("relay"));
  if (!named.empty()) {
    // relayOf also matches names below a relay, so the equality test is what restricts tokens to
    // the relays themselves. The null test must come first.
    if (!relayOf(named) || relayOf(named)->domain != named) return jsonRefusal(404, "This service has no such relay");
    relays.push_back(named);
  } else {
    for (const RelayEntry& relay : config_.relays) relays.push_back(relay.domain);
  }
  // Reached with an empty list only when no relay is configured, since a named one was added
  // above.
  if (relays.empty()) return jsonRefusal(404, "This service has no relays");
  const std::string token = tokens_.issue(relays, clock(), config_.tokenLifetime);
  log_->info("event=tunnel_token relays={} length={} expires_in={} peer={}", relays.size(), token.size(),
             config_.tokenLifetime, request.peer);
  return jsonReply(200, {{"token", token}, {"expires_in", config_.tokenLifetime}});
}

Response TunnelService::recordUsage(const Request& request, const std::string& rawDomain) {
  const std::string domain = util::asciiLower(rawDomain);
  // Only the tunnels of our own relays are counted; anything else would let a client fill the table.
  if (!validDomain(domain) || !relayOf(domain)) return jsonRefusal(404, "Not a tunnel of this service");
  // With exceptions turned off, malformed JSON yields a discarded value, which fails the is_object
  // test below and gets the 400.
  auto body = json::parse(request.body, nullptr, false);
  // The object test must precede the key lookups. Requiring an unsigned number refuses -1, 1.5 and
  // "10", and the upper bound keeps the conversion to int64_t from changing the value.
  if (!body.is_object() || !body.contains("usage") || !body["usage"].is_number_unsigned() ||
      body["usage"].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return jsonRefusal(400, "The usage must be a number of bytes");
  const auto bytes = body["usage"].get<std::int64_t>();
  store_.recordTunnelUsage(domain, bytes, clock());
  log_->info("event=tunnel_usage domain={} bytes={} peer={}", domain, bytes, request.peer);
  return jsonReply(200, {{"success", true}});
}

// Finds the first configured relay that equals the domain or is a parent of it. The pointer leads
// into config_.relays and is valid only while that list is unchanged.
const RelayEntry* TunnelService::relayOf(const std::string& domain) const {
  for (const RelayEntry& relay : config_.relays) {
    if (domain == relay.domain) return &relay;
    // The dot before the suffix must be there: for relay "r.example", "t1.r.example" matches, but
    // "axr.example" has an x in that place and does not. The size test keeps that index in range
    // and requires at least one character before the dot.
    if (domain.size() > relay.domain.size() + 1 &&
        domain.compare(domain.size() - relay.domain.size(), relay.domain.size(), relay.domain) == 0 &&
        domain[domain.size() - relay.domain.size() - 1] == '.')
      return &relay;
  }
  return nullptr;
}

}  // namespace qvn::service
