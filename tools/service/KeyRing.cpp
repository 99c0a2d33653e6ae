/*
 * Keeps only private keys in the store and derives the public halves from them. server() compares
 * the stored secret with its cached pair on each call, so a key put there by rotateServerKey()
 * reaches running instances.
 */
#include "tools/service/KeyRing.hpp"

#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::service {

namespace {

const char* ENDORSEMENT = "endorsement";
const char* SERVER = "server";

KeyPair loadOrCreate(Store& store, const std::string& name) {
  crypto::CryptoInterface crypto;
  auto stored = store.findSecret(name);
  KeyPair pair;
  // Another instance may have stored its key first, so the returned key counts, not the one
  // generated here.
  pair.privateKey = stored ? *stored : store.ensureSecret(name, crypto.generateKeyPair().privateKey);
  pair.publicKey = crypto.derivePublicKeyFromPrivate(pair.privateKey);
  return pair;
}

}  // namespace

KeyRing::KeyRing(Store& store) : store_(store) {
  endorsement_ = loadOrCreate(store_, ENDORSEMENT);
  server_ = loadOrCreate(store_, SERVER);
}

KeyPair KeyRing::server() {
  auto stored = store_.findSecret(SERVER);
  std::lock_guard lock(mutex_);
  if (stored && *stored != server_.privateKey) {
    // Derived before either field changes, so that a throw leaves the cached pair matching.
    server_.publicKey = crypto::CryptoInterface().derivePublicKeyFromPrivate(*stored);
    server_.privateKey = *stored;
  }
  return server_;
}

std::string KeyRing::rotateServerKey(Store& store) {
  auto pair = crypto::CryptoInterface().generateKeyPair();
  store.replaceSecret(SERVER, pair.privateKey);
  return pair.publicKey;
}

}  // namespace qvn::service
