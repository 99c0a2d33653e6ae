#pragma once
// Key generation and the texts shown to the uploader after an encrypted upload.
#include <string>
#include <utility>
#include <vector>

#include "bases/crypto/Bytes.hpp"

namespace qvn::e2ee {

class E2EEUploadHelper {
 public:
  // (32-byte content key, 12-byte nonce base) from the secure random source.
  static std::pair<crypto::Bytes, crypto::Bytes> generateKeys();
  // The ten-line warning joined by "\n".
  static std::string formatKeyWarning();
  // Empty: a resumed upload prints it as an empty line before the warning.
  static std::string formatResumeComplete();
  // What to print after a successful upload, one flushPrint call per element: on a resumed upload the resume text,
  // the warning's lines, "Encryption Key: <key>", 70 "=" and an empty line.
  static std::vector<std::string> keyDisplayLines(const std::string& contentKeyBase64, bool resumed);
};

}  // namespace qvn::e2ee
