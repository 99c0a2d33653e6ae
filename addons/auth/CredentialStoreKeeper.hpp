/*
 * Adapts the login's CredentialKeeper interface to a CredentialStore: both overrides pass their
 * arguments on and return the store's result, and exceptions from the store pass through.
 */
#pragma once
// The login's credentials kept in the encrypted credential store.
#include <memory>

#include "addons/auth/CredentialStore.hpp"
#include "addons/auth/LoginService.hpp"

namespace qvn::addons::auth {

class CredentialStoreKeeper : public CredentialKeeper {
 public:
  explicit CredentialStoreKeeper(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}
  bool saveCredentials(const std::string& deviceId, const std::string& publicDeviceId, const std::string& email,
                       const std::string& privateKey, const std::string& publicKey, const std::string& serialNumber,
                       const std::string& serverPublicKey) override {
    // The braces fill CredentialsToSave by position and all its members are strings, so a
    // different order would still compile but save values under the wrong names.
    return store_->saveCredentials(deviceId,
                                   {publicDeviceId, email, privateKey, publicKey, serialNumber, serverPublicKey});
  }
  bool updateServerPublicKey(const std::string& deviceId, const std::string& email,
                             const std::string& serverPublicKey) override {
    return store_->updateServerPublicKey(deviceId, email, serverPublicKey);
  }

 private:
  std::shared_ptr<CredentialStore> store_;
};

}  // namespace qvn::addons::auth
