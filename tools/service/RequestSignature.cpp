/*
 * Decides whether a request comes from a known device, and raises a Refusal at the first check
 * that fails. The token names the device, the store supplies that device's public key, and the key
 * verifies a signature over method, path, timestamp and body hash. The checks depend on this
 * order, since each step uses what the earlier ones established.
 */
#include "tools/service/RequestSignature.hpp"

#include <nlohmann/json.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/util/Hex.hpp"

namespace qvn::service {

namespace {

constexpr std::size_t WHOLE_BODY_LIMIT = 256;
// Half of WHOLE_BODY_LIMIT, so the two edges cannot overlap: a 300-byte body is hashed from bytes
// 0 to 127 and 172 to 299.
constexpr std::size_t EDGE = 128;

// The limit of 12 digits keeps std::stoll from overflowing, and signs or spaces, which it would
// accept, are rejected.
bool allDigits(const std::string& text) {
  if (text.empty() || text.size() > 12) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string bodyHash(const std::string& body) {
  crypto::CryptoInterface crypto;
  if (body.size() <= WHOLE_BODY_LIMIT) return util::toHex(crypto.blake2b(body, 64));
  std::string edges = body.substr(0, EDGE) + body.substr(body.size() - EDGE);
  return util::toHex(crypto.blake2b(edges, 64));
}

// The signer has to build the same bytes, so a change in spacing or order here breaks every
// existing client.
std::string canonicalString(const std::string& method, const std::string& path, const std::string& timestamp,
                            const std::string& hash) {
  return method + " " + path + "\n" + timestamp + "\n" + hash;
}

// The prefix is compared with its case, and "Bearer " with nothing after it counts as no token.
std::string bearerToken(const Request& request) {
  std::string value = request.header("authorization");
  static const std::string PREFIX = "Bearer ";
  if (value.size() <= PREFIX.size() || value.compare(0, PREFIX.size(), PREFIX) != 0) return "";
  return value.substr(PREFIX.size());
}

VerifiedCaller RequestSignature::verify(const Request& request, std::int64_t now) const {
  std::string token = bearerToken(request);
  if (token.empty()) throw Refusal{401, "Missing bearer token"};
  TokenClaims claims;
  try {
    claims = tokens_.verify(token, now);
  } catch (const TokenRefused& e) {
    throw Refusal{401, e.what()};
  }
  // Bind tokens are signed with the same key and pass the check above, so the purpose has to be
  // tested separately.
  if (claims.purpose != "session") throw Refusal{401, "This token only serves device binding"};
  auto device = store_.findDevice(claims.deviceId, claims.serialNumber);
  if (!device) throw Refusal{401, "Unknown device"};

  std::string timestamp = request.header("x-qvn-timestamp");
  if (!allDigits(timestamp)) throw Refusal{401, "Missing or invalid request timestamp"};
  std::int64_t sent = std::stoll(timestamp);
  // Both ends are included: with a skew of 300 and now at 10000, timestamps from 9700 to 10300
  // pass.
  if (sent < now - allowedSkew_ || sent > now + allowedSkew_)
    throw Refusal{401, "Request timestamp outside the allowed window"};

  std::string signature = request.header("x-qvn-signature");
  if (signature.empty()) throw Refusal{401, "Missing request signature"};
  crypto::CryptoInterface crypto;
  // A signature or key that makes the crypto code throw counts as a mismatch, so the caller gets a
  // 401 rather than a server error.
  auto matches = [&](const std::string& body) {
    try {
      return crypto.verifySignature(canonicalString(request.method, request.path, timestamp, bodyHash(body)), signature,
                                    device->publicKey);
    } catch (const std::exception&) {
      return false;
    }
  };
  bool valid = matches(request.body);
  if (!valid && !request.body.empty()) {
    // The client signs the compact form of a JSON body and sends its own, spaced serialization.
    auto parsed = nlohmann::ordered_json::parse(request.body, nullptr, false);
    // Parsing with exceptions off gives a discarded value for a body that is not JSON. The dump
    // has no spaces, escapes non-ASCII characters and keeps the member order, so {"b": 1, "a": 2}
    // becomes {"b":1,"a":2}.
    if (!parsed.is_discarded()) valid = matches(parsed.dump(-1, ' ', true));
  }
  if (!valid) throw Refusal{401, "Invalid request signature"};
  return {claims, *device};
}

}  // namespace qvn::service
