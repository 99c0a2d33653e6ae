#pragma once
// RSA key generation of the OpenSSL backend (internal).
//
// A receiver makes a fresh key for every download, so its generation time is paid on each one.
// OpenSSL's two-prime generator for 2048-bit keys (FIPS 186-4 auxiliary primes) takes 0.3 to over
// 1 s here and varies widely; its multi-prime generator (RFC 8017, three primes at this size) takes
// a fraction of that. The modulus size, the exponent and every key format stay the same.
#include <cstdint>

#include "bases/crypto/OpenSSLHandles.hpp"

namespace qvn::crypto::ossl {

// keySize in bits (>= 1024), public exponent 65537. Raises CryptoError on failure.
Pkey generateRSAKey(unsigned keySize);

}  // namespace qvn::crypto::ossl
