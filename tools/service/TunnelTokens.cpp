/*
 * Keeps the relay signing key in the store, writes its public half to tunnel.pub at construction,
 * and signs JSON claims with the private half in issue.
 */
#include "tools/service/TunnelTokens.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/crypto/Paseto.hpp"
#include "bases/util/Hex.hpp"
#include "tools/service/SessionTokens.hpp"
#include "tools/service/Store.hpp"

namespace qvn::service {

TunnelTokens::TunnelTokens(Store& store, const std::string& dataDir) {
  // Kept by the store so that every instance of one service signs with the same key.
  crypto::CryptoInterface crypto;
  // Looked up first so that a key pair is generated just when none is stored; what ensureSecret
  // returns is then used, not the generated key directly.
  const auto stored = store.findSecret("tunnel");
  keys_.privateKey = stored ? *stored : store.ensureSecret("tunnel", crypto.generateKeyPair().privateKey);
  keys_.publicKey = crypto.derivePublicKeyFromPrivate(keys_.privateKey);
  const std::string pub = dataDir + "/tunnel.pub";
  std::ofstream out(pub, std::ios::trunc);
  out << keys_.publicKey << "\n";
  // Flushed explicitly, since a buffered write error would otherwise go unnoticed when the stream
  // closes.
  if (!out.flush()) throw std::runtime_error("Cannot write " + pub);
  ::chmod(pub.c_str(), 0644);
}

std::string TunnelTokens::issue(const std::vector<std::string>& relays, std::int64_t now, std::int64_t lifetime) const {
  nlohmann::ordered_json claims = {
      {"relays", relays},
      {"iat", rfc3339(now)},
      {"exp", rfc3339(now + lifetime)},
      {"nonce", util::toHex(crypto::CryptoInterface().randomBytes(12))},
  };
  const std::string message = claims.dump();
  const std::string assertion = RELAY_TOKEN_ASSERTION;
  // The assertion is signed but not carried in the token, so a verifier has to supply the same
  // text.
  return crypto::paseto::sign(keys_.privateKey, crypto::ByteView(message), {}, crypto::ByteView(assertion));
}

}  // namespace qvn::service
