#pragma once
// What a device-signed request signs: the method, the path, the time and a hash of the body.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/api/APIHandler.hpp"
#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::addons::api {

// Bodies up to this size are hashed whole; longer ones by their first and last halves of it.
inline constexpr std::size_t WHOLE_BODY_HASH_LIMIT = 256;

// Lower-case hex of BLAKE2b-512 over the body, or over its first 128 and last 128 bytes when it is longer
// than 256 bytes.
std::string bodyHash(const crypto::CryptoInterface& crypto, std::string_view body);

// The compact serialization the signature covers: no spaces, non-ASCII as \u escapes.
std::string compactJSON(const nlohmann::json& value);

// The body text of a request as signed: none for GET, the compact JSON body or the raw body for POST,
// the raw body for PUT.
std::string signedBodyText(const std::string& method, const RequestOptions& options);

// "METHOD path\ntimestamp\nbodyhash", no trailing line feed.
std::string canonicalString(const std::string& method, const std::string& path, long long timestamp,
                            const std::string& bodyHashHex);

}  // namespace qvn::addons::api
