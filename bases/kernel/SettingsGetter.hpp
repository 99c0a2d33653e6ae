#pragma once
// Process-wide settings: execution mode, directories, platform tests, addon presence, and the feature
// manager the Features addon provides, with a fallback so callers never test for null.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/kernel/AccountFeatures.hpp"
#include "bases/kernel/AddonsManager.hpp"
#include "bases/kernel/ExecutionMode.hpp"

namespace qvn::kernel {

class SettingsGetter {
 public:
  // Builds the single settings object (once; later calls return it unchanged): checks the environment's
  // settings (InvalidSettingError on an unusable one), registers the kernel's events and loads the addons.
  static SettingsGetter& construct(ExecutionMode mode = ExecutionMode::DEVELOPMENT,
                                   std::optional<std::string> baseDir = std::nullopt, std::string staticRoot = "static",
                                   std::optional<std::string> osName = std::nullopt);
  // The single instance; fails with "Get SettingsGetter before initialized it." before construct.
  static SettingsGetter& getInstance();
  // Whether construct has run.
  static bool isConstructed();
  // Drops the instance (tests only; references obtained earlier must no longer be used).
  static void destroyForTests();

  // The execution mode.
  ExecutionMode exeMode() const { return exeMode_; }
  // The base directory (empty when none was given).
  const std::optional<std::string>& baseDir() const { return baseDir_; }
  // The directory of the browser page and images.
  const std::string& staticRoot() const { return staticRoot_; }
  // "Windows", "Linux", "Darwin" or another value (the running system's when none was given).
  const std::string& osName() const { return osName_; }

  bool isRunOnExecutable() const { return exeMode_ == ExecutionMode::EXECUTABLE; }
  bool isRunOnCosmopolitanLibc() const { return exeMode_ == ExecutionMode::COSMOPOLITAN_LIBC; }
  bool isRunOnDevelopment() const { return exeMode_ == ExecutionMode::DEVELOPMENT; }
  bool isWindows() const { return osName_ == "Windows"; }
  bool isLinux() const { return osName_ == "Linux"; }
  bool isDarwin() const { return osName_ == "Darwin"; }

  // Full path of a program along PATH, or nullopt; an empty name gives nullopt; on a portable build under
  // Windows the name gets ".exe" unless it already ends in it.
  std::optional<std::string> which(const std::string& program) const;
  // Searches a PATH-style list of directories for an executable file of that name.
  static std::optional<std::string> searchPath(const std::string& program, const std::string& pathList);

  // Whether the named addon is loaded.
  bool hasSupport(const std::string& addon) const;
  bool hasGUISupport() const { return hasSupport("GUI"); }
  bool hasUploadSupport() const { return hasSupport("Upload"); }
  bool hasFeaturesSupport() const { return hasSupport("Features"); }
  bool hasTunnelsSupport() const { return hasSupport("Tunnels"); }

  // True when "--cli" is among the process arguments, otherwise exactly when the GUI addon is not loaded
  // or there is no display to open its window on.
  bool isCLIMode() const;
  // Records the process arguments (main calls it; otherwise /proc/self/cmdline is read).
  static void setProcessArguments(std::vector<std::string> arguments);
  // The process arguments as recorded.
  static std::vector<std::string> processArguments();

  // The feature manager's account side, never null: the Features addon's manager, else the fallback
  // (created once, then kept). The application reaches the rest of the manager from it.
  AccountFeatures& getFeatureManager();
  // The addon manager.
  AddonsManager& addonsManager() const { return *addons_; }

 private:
  SettingsGetter(ExecutionMode mode, std::optional<std::string> baseDir, std::string staticRoot, std::string osName);

  ExecutionMode exeMode_;
  std::optional<std::string> baseDir_;
  std::string staticRoot_;
  std::string osName_;
  std::shared_ptr<AccountFeatures> ownedFeatureManager_;
  AccountFeatures* featureManager_ = nullptr;
  AddonsManager* addons_ = nullptr;
};

}  // namespace qvn::kernel
