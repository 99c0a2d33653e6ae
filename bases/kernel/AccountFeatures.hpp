#pragma once
// The account side of the feature manager, as the kernel reads it, and the fallback used when the
// Features addon is absent. The share chains the manager also derives belong to the application.
#include <optional>
#include <string>

#include "bases/util/Singleton.hpp"
#include "bases/util/UIDGenerator.hpp"

namespace qvn::kernel {

// An account record.
class User {
 public:
  virtual ~User() = default;
  // The account identifier (absent until the user has logged in on this device).
  virtual std::optional<std::string> serialNumber() const = 0;
  // The account's name, when known.
  virtual std::optional<std::string> name() const = 0;
  // The account's e-mail, when known.
  virtual std::optional<std::string> email() const = 0;
  // Whether the account counts as registered.
  virtual bool isRegistered() const = 0;
};

// The outcome of the version check against the service.
struct CompatibilityInfo {
  bool compatible = true;      // this version may use the service
  std::string serverVersion;   // the service's latest version
  std::string minimumVersion;  // the oldest version the service accepts
};

// The account interface the kernel uses; the Features addon's FeatureManager provides the real one.
class AccountFeatures {
 public:
  virtual ~AccountFeatures() = default;
  // The current account record.
  virtual const User& user() = 0;
  // Whether the current account is registered.
  virtual bool isRegisteredUser() = 0;
  // The version check against the service.
  virtual CompatibilityInfo checkCompatibility() = 0;
  // The link-id generator to use, derived from the one given (unchanged by default).
  virtual util::UIDGeneratorFactory getUIDGeneratorClass(util::UIDGeneratorFactory base) { return base; }
};

// The fallback user: a fixed placeholder identifier, no name or e-mail, always registered.
class DummyUser : public User {
 public:
  static constexpr const char* PLACEHOLDER_SERIAL_NUMBER = "local-user";
  std::optional<std::string> serialNumber() const override { return PLACEHOLDER_SERIAL_NUMBER; }
  std::optional<std::string> name() const override { return std::nullopt; }
  std::optional<std::string> email() const override { return std::nullopt; }
  bool isRegistered() const override { return true; }
};

// The fallback: its version check always passes and its user counts as registered.
class DummyAccountFeatures : public AccountFeatures, public util::Singleton<DummyAccountFeatures> {
 public:
  const User& user() override { return user_; }
  bool isRegisteredUser() override { return user_.isRegistered(); }
  CompatibilityInfo checkCompatibility() override;

 private:
  friend class util::Singleton<DummyAccountFeatures>;
  DummyAccountFeatures() = default;
  DummyUser user_;
};

}  // namespace qvn::kernel
