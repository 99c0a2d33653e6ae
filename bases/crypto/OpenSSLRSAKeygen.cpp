#include "bases/crypto/OpenSSLRSAKeygen.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "bases/crypto/CryptoError.hpp"

namespace qvn::crypto::ossl {
namespace {

// The most primes OpenSSL allows for the size (and that keep each prime out of reach of ECM).
int primeCount(unsigned keySize) {
  if (keySize < 2048) return 2;
  if (keySize < 4096) return 3;
  return 4;
}

}  // namespace

Pkey generateRSAKey(unsigned keySize) {
  if (keySize < 1024) throw CryptoError("Invalid RSA key size: " + std::to_string(keySize));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(keySize)) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), primeCount(keySize)) != 1) {
    fail("Cannot generate RSA key");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) fail("Cannot generate RSA key");
  return Pkey(raw);
}

}  // namespace qvn::crypto::ossl
