/*
 * Generates upload keys and composes the key notice as a list of strings for the caller to print;
 * it keeps no state and prints nothing itself.
 */
#include "bases/e2ee/E2EEUploadHelper.hpp"

#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::e2ee {

namespace {

const std::string RULE(70, '=');

}  // namespace

std::pair<crypto::Bytes, crypto::Bytes> E2EEUploadHelper::generateKeys() {
  crypto::CryptoInterface crypto;
  return {crypto.randomBytes(32), crypto.randomBytes(12)};
}

std::string E2EEUploadHelper::formatKeyWarning() {
  // A nullptr entry stands for the 70-character rule, while "" is a real blank line.
  const char* lines[] = {
      "",
      nullptr,
      "\u26a0\ufe0f  IMPORTANT: ENCRYPTION KEY",
      nullptr,
      "This file has been encrypted. You MUST share the encryption key below",
      "with recipients via a SECURE CHANNEL (not the same as the download link).",
      "",
      "Without this key, the file CANNOT be decrypted.",
      "Note: Appending #<key> to the URL works but is less secure and not recommended.",
      nullptr,
  };
  std::string text;
  bool first = true;
  for (const char* line : lines) {
    // The flag is needed because the first line is empty: testing whether text is empty would drop
    // the newline after it and lose the leading blank line.
    if (!first) text += '\n';
    first = false;
    text += line ? std::string(line) : RULE;
  }
  return text;
}

std::string E2EEUploadHelper::formatResumeComplete() { return ""; }

// Returns three elements, or four when resumed, since the empty resume text then comes first.
std::vector<std::string> E2EEUploadHelper::keyDisplayLines(const std::string& contentKeyBase64, bool resumed) {
  std::vector<std::string> lines;
  if (resumed) lines.push_back(formatResumeComplete());
  lines.push_back(formatKeyWarning());
  lines.push_back("Encryption Key: " + contentKeyBase64);
  lines.push_back(RULE + "\n");
  return lines;
}

}  // namespace qvn::e2ee
