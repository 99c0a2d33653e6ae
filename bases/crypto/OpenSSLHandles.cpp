/*
 * Turns OpenSSL's per-thread error queue into exception text.
 */
#include "bases/crypto/OpenSSLHandles.hpp"

#include <openssl/err.h>

#include "bases/crypto/CryptoError.hpp"

namespace qvn::crypto::ossl {

std::string errorText(const std::string& what) {
  std::string text = what;
  // Takes the oldest queued error, the first one raised; the rest are dropped below.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

void fail(const std::string& what) { throw CryptoError(errorText(what)); }

void clearErrors() { ERR_clear_error(); }

}  // namespace qvn::crypto::ossl
