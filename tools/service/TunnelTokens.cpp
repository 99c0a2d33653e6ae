#include "tools/service/TunnelTokens.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/crypto/Paseto.hpp"
#include "bases/util/Hex.hpp"
#include "tools/service/SessionTokens.hpp"

namespace qvn::service {

namespace {

std::string readKey(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

TunnelTokens::TunnelTokens(const std::string& dataDir) {
  crypto::CryptoInterface crypto;
  const std::string path = dataDir + "/tunnel.key";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) writePrivateFile(path, crypto.generateKeyPair().privateKey + "\n");
  keys_.privateKey = readKey(path);
  keys_.publicKey = crypto.derivePublicKeyFromPrivate(keys_.privateKey);
  const std::string pub = dataDir + "/tunnel.pub";
  std::ofstream out(pub, std::ios::trunc);
  out << keys_.publicKey << "\n";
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
  return crypto::paseto::sign(keys_.privateKey, crypto::ByteView(message), {}, crypto::ByteView(assertion));
}

}  // namespace qvn::service
