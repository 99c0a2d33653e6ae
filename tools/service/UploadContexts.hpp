#pragma once
// The "context" an upload's requests carry: an HMAC under a key of the service over the upload id
// and a random nonce stored with the upload. Chunk, commit, end and readiness requests must bring
// their own upload's context, so a client that knows another upload's id cannot write into it.
#include <string>

#include "tools/service/Store.hpp"

namespace qvn::service {

class UploadContexts {
 public:
  // key: base64 of at least 32 random bytes (upload-context.key in the data directory).
  explicit UploadContexts(const std::string& keyBase64);

  std::string issue(const Upload& upload) const;
  bool accepts(const Upload& upload, const std::string& presented) const;

  // A fresh nonce for a new upload.
  static std::string newNonce();

 private:
  std::string key_;
};

}  // namespace qvn::service
