#include "bases/crypto/OpenSSLRSAKeygen.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bases/crypto/CryptoError.hpp"

namespace qvn::ossl {

namespace {

struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct GencbFree {
  void operator()(BN_GENCB* p) const { BN_GENCB_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

constexpr BN_ULONG PUBLIC_EXPONENT = 65537;
constexpr unsigned MAX_SEARCH_THREADS = 4;

Bn secureBn() {
  Bn n(BN_secure_new());
  if (!n) fail("Cannot allocate RSA key material");
  return n;
}

// The primes found so far by the search threads; the search stops once `wanted` are in.
struct PrimeSearch {
  explicit PrimeSearch(std::size_t wanted) : wanted(wanted) {}
  const std::size_t wanted;
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<Bn> primes;
  unsigned long failures = 0;
};

// Called by the prime generator between candidates and test rounds; 0 abandons the search.
int keepSearching(int, int, BN_GENCB* cb) {
  return static_cast<PrimeSearch*>(BN_GENCB_get_arg(cb))->done.load(std::memory_order_relaxed) ? 0 : 1;
}

void searchPrimes(PrimeSearch& search, int bits) {
  BnCtx ctx(BN_CTX_secure_new());
  std::unique_ptr<BN_GENCB, GencbFree> cb(BN_GENCB_new());
  if (!ctx || !cb) {
    std::lock_guard lock(search.mutex);
    ++search.failures;
    return;
  }
  BN_GENCB_set(cb.get(), keepSearching, &search);
  while (!search.done.load(std::memory_order_relaxed)) {
    Bn prime(BN_secure_new());
    if (!prime || BN_generate_prime_ex2(prime.get(), bits, 0, nullptr, nullptr, cb.get(), ctx.get()) != 1) {
      ERR_clear_error();
      if (search.done.load()) return;
      std::lock_guard lock(search.mutex);
      if (++search.failures > 16) {
        search.done = true;  // something is wrong with the generator itself; give up
        return;
      }
      continue;
    }
    // e must be invertible modulo p - 1; e is prime, so p - 1 must not be a multiple of it.
    if (BN_mod_word(prime.get(), PUBLIC_EXPONENT) == 1) continue;
    std::lock_guard lock(search.mutex);
    if (search.primes.size() < search.wanted) search.primes.push_back(std::move(prime));
    if (search.primes.size() >= search.wanted) search.done = true;
  }
}

// Two primes of `bits` bits each, from parallel searches.
std::pair<Bn, Bn> findTwoPrimes(int bits) {
  PrimeSearch search(2);
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const unsigned helpers = std::clamp(hardware, 2u, MAX_SEARCH_THREADS) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  try {
    for (unsigned i = 0; i < helpers; ++i) threads.emplace_back([&search, bits] { searchPrimes(search, bits); });
  } catch (const std::system_error&) {
    // No more threads: the ones running (and this one) still get there.
  }
  searchPrimes(search, bits);
  for (auto& thread : threads) thread.join();
  if (search.primes.size() < 2) fail("Cannot generate RSA key: prime generation failed");
  return {std::move(search.primes[0]), std::move(search.primes[1])};
}

void check(int ok, const char* what) {
  if (ok != 1) fail(std::string("Cannot generate RSA key: ") + what);
}

}  // namespace

Pkey generateRSAKey(unsigned keySize) {
  if (keySize < 1024 || keySize % 2 != 0) throw CryptoError("Invalid RSA key size: " + std::to_string(keySize));
  const int half = static_cast<int>(keySize / 2);
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) fail("Cannot generate RSA key");
  Bn e(BN_new());
  if (!e || BN_set_word(e.get(), PUBLIC_EXPONENT) != 1) fail("Cannot generate RSA key");
  Bn n = secureBn(), d = secureBn(), dmp1 = secureBn(), dmq1 = secureBn(), iqmp = secureBn();
  Bn p1 = secureBn(), q1 = secureBn(), gcd = secureBn(), product = secureBn(), lambda = secureBn();
  Bn diff = secureBn(), bound = secureBn();
  for (;;) {
    auto [p, q] = findTwoPrimes(half);
    // Keep the customary order p > q (the CRT coefficient is q^-1 mod p).
    if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
    // Primes this close would make n easy to factor; with random primes this never happens.
    check(BN_sub(diff.get(), p.get(), q.get()), "difference");
    check(BN_set_word(bound.get(), 1), "bound");
    check(BN_lshift(bound.get(), bound.get(), half - 100), "bound");
    if (BN_cmp(diff.get(), bound.get()) <= 0) continue;

    check(BN_mul(n.get(), p.get(), q.get(), ctx.get()), "modulus");
    if (BN_num_bits(n.get()) != static_cast<int>(keySize)) continue;
    check(BN_sub(p1.get(), p.get(), BN_value_one()), "p - 1");
    check(BN_sub(q1.get(), q.get(), BN_value_one()), "q - 1");
    BN_set_flags(p1.get(), BN_FLG_CONSTTIME);
    BN_set_flags(q1.get(), BN_FLG_CONSTTIME);
    // lambda = lcm(p - 1, q - 1) = (p - 1)(q - 1) / gcd(p - 1, q - 1)
    check(BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()), "gcd");
    check(BN_mul(product.get(), p1.get(), q1.get(), ctx.get()), "lambda");
    check(BN_div(lambda.get(), nullptr, product.get(), gcd.get(), ctx.get()), "lambda");
    BN_set_flags(lambda.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx.get())) fail("Cannot generate RSA key: private exponent");
    // A private exponent this small would be open to known attacks; again practically never.
    if (BN_num_bits(d.get()) <= half) continue;
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    check(BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()), "CRT exponent");
    check(BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()), "CRT exponent");
    BN_set_flags(p.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get())) fail("Cannot generate RSA key: CRT coefficient");

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) != 1)
      fail("Cannot generate RSA key: parameters");
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtx keyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !keyCtx || EVP_PKEY_fromdata_init(keyCtx.get()) != 1 ||
        EVP_PKEY_fromdata(keyCtx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
      fail("Cannot generate RSA key: assembly");
    return Pkey(key);
  }
}

}  // namespace qvn::ossl
