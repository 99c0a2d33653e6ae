/*
 * Produces the text a device signature covers: the body is chosen by method, reduced to a
 * fixed-length hash and joined with method, path and time. These functions keep no state, so equal
 * input gives an equal result.
 */
#include "addons/API/RequestSigning.hpp"

#include "bases/util/AsciiText.hpp"

namespace qvn::addons::api {

std::string bodyHash(const crypto::CryptoInterface& crypto, std::string_view body) {
  crypto::Bytes digest;
  if (body.size() <= WHOLE_BODY_HASH_LIMIT) {
    digest = crypto.blake2b(body, 64);
  } else {
    const std::size_t half = WHOLE_BODY_HASH_LIMIT / 2;
    std::string ends;
    ends.reserve(WHOLE_BODY_HASH_LIMIT);
    ends.append(body.substr(0, half));
    // For 300 bytes this joins bytes 0 to 127 with bytes 172 to 299. Longer bodies exceed 256
    // bytes, so the two halves never overlap.
    ends.append(body.substr(body.size() - half));
    digest = crypto.blake2b(ends, 64);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const auto b : digest) {
    hex.push_back(DIGITS[b >> 4]);
    hex.push_back(DIGITS[b & 0x0f]);
  }
  return hex;
}

std::string compactJSON(const nlohmann::json& value) { return value.dump(-1, ' ', true); }

std::string signedBodyText(const std::string& method, const RequestOptions& options) {
  const std::string upper = util::asciiUpper(method);
  if (upper == "POST") {
    // JSON takes precedence over a raw body, the same order prepareRequest uses.
    if (options.json) return compactJSON(*options.json);
    return options.body.value_or("");
  }
  if (upper == "PUT") return options.body.value_or("");
  // Other methods sign the hash of an empty text.
  return {};
}

std::string canonicalString(const std::string& method, const std::string& path, long long timestamp,
                            const std::string& bodyHashHex) {
  return util::asciiUpper(method) + " " + path + "\n" + std::to_string(timestamp) + "\n" + bodyHashHex;
}

}  // namespace qvn::addons::api
