// A stand-in Features addon: its feature manager's user has a name the fallback's has not.
#include "app/AddonRecord.hpp"
#include "app/FeatureManager.hpp"

namespace qvn {
namespace {

// Registered and named, but without an e-mail address, so callers also meet a registered user
// whose address is absent.
class NamedUser : public kernel::User {
 public:
  std::optional<std::string> serialNumber() const override { return "stand-in-serial"; }
  std::optional<std::string> name() const override { return "Stand-in"; }
  std::optional<std::string> email() const override { return std::nullopt; }
  bool isRegistered() const override { return true; }
};

class StandInFeatureManager : public FeatureManager {
 public:
  // Returns a reference to a member, so it is valid only as long as the manager lives.
  const kernel::User& user() override { return user_; }
  bool isRegisteredUser() override { return true; }
  kernel::CompatibilityInfo checkCompatibility() override { return {}; }

 private:
  NamedUser user_;
};

AddonRecord standInFeatures() {
  AddonRecord record("Features");
  // The settings are ignored, and each call makes a separate manager that the caller shares.
  record.createFeatureManager = [](kernel::SettingsGetter&) { return std::make_shared<StandInFeatureManager>(); };
  return record;
}

}  // namespace
}  // namespace qvn

QVN_REGISTER_ADDON(qvn::standInFeatures)
