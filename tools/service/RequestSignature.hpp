#pragma once
// The checks on a signed request of the device client: bearer session token, timestamp window,
// and the ECDSA signature over "METHOD PATH\nTIMESTAMP\nBODYHASH" with the device's stored key.
#include <cstdint>
#include <string>

#include "tools/service/HttpServer.hpp"
#include "tools/service/SessionTokens.hpp"
#include "tools/service/Store.hpp"

namespace qvn::service {

// BLAKE2b-512 hex of the body, or of its first and last 128 bytes when it is longer than 256.
std::string bodyHash(const std::string& body);
std::string canonicalString(const std::string& method, const std::string& path, const std::string& timestamp,
                            const std::string& hash);

// A refusal: 401 or 403 with the message for the JSON body.
struct Refusal {
  int status;
  std::string message;
};

struct VerifiedCaller {
  TokenClaims claims;
  Device device;
};

class RequestSignature {
 public:
  RequestSignature(const SessionTokens& tokens, Store& store, std::int64_t allowedSkew)
      : tokens_(tokens), store_(store), allowedSkew_(allowedSkew) {}

  // The caller, or raises Refusal.
  VerifiedCaller verify(const Request& request, std::int64_t now) const;

 private:
  const SessionTokens& tokens_;
  Store& store_;
  std::int64_t allowedSkew_;
};

// "Bearer <token>" to the token; empty when the header is not of that form.
std::string bearerToken(const Request& request);

}  // namespace qvn::service
