/*
 * Derives an upload's context from its id and nonce with an HMAC and checks a presented one by
 * deriving it again, so the context itself need not be stored.
 */
#include "tools/service/UploadContexts.hpp"

#include <stdexcept>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/util/Hex.hpp"

namespace qvn::service {

UploadContexts::UploadContexts(const std::string& keyBase64) {
  crypto::Bytes key = crypto::base64Decode(keyBase64);
  if (key.size() < 32) throw std::runtime_error("The upload context key is shorter than 32 bytes");
  key_.assign(key.begin(), key.end());
}

std::string UploadContexts::issue(const Upload& upload) const {
  // The same upload gives the same text each time; a change to this layout would invalidate
  // contexts clients already hold.
  crypto::Bytes mac =
      crypto::CryptoInterface().hmacSHA256(key_, "qvn-upload-context\n" + upload.uid + "\n" + upload.contextNonce);
  return "v1." + util::toHex(mac);
}

bool UploadContexts::accepts(const Upload& upload, const std::string& presented) const {
  return crypto::CryptoInterface().constantTimeEquals(issue(upload), presented);
}

std::string UploadContexts::newNonce() { return util::toHex(crypto::CryptoInterface().randomBytes(16)); }

}  // namespace qvn::service
