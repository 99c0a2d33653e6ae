#pragma once
// RSA key generation of the OpenSSL backend (internal).
//
// A receiver makes a fresh 2048-bit key for every download, so its generation time is paid on each
// one. OpenSSL's default generator for such keys (FIPS 186-4 auxiliary primes) takes 0.2 to over
// 1 s here, and varies widely from run to run. This one takes the two primes from OpenSSL's
// ordinary prime generator, searched for on several threads at once (the first two found win), and
// assembles the key with the usual exponents: p and q of half the size each with their top two bits
// set, gcd(e, p-1) = gcd(e, q-1) = 1, |p - q| > 2^(half - 100), d = e^-1 mod lcm(p-1, q-1).
#include <cstdint>

#include "bases/crypto/OpenSSLHandles.hpp"

namespace qvn::ossl {

// keySize in bits (even, >= 1024), public exponent 65537. Raises CryptoError on failure.
Pkey generateRSAKey(unsigned keySize);

}  // namespace qvn::ossl
