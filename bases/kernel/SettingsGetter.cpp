/*
 * Builds and hands out one process-wide settings object and answers questions that depend on PATH,
 * the process arguments and the loaded addons. construct has to run before getInstance, which
 * throws otherwise, and both take the same recursive lock. The process arguments sit apart under a
 * lock of their own, so they can be recorded and read before the object exists. Addon presence
 * decides both the front end and which feature manager is handed out.
 */
#include "bases/kernel/SettingsGetter.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/QVNEvent.hpp"
#include "bases/kernel/Settings.hpp"

namespace qvn::kernel {

namespace {

// Recursive: addons loaded during construction may already ask for the settings.
std::recursive_mutex& instanceMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::unique_ptr<SettingsGetter>& instanceSlot() {
  static std::unique_ptr<SettingsGetter> instance;
  return instance;
}

std::mutex& argumentsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::vector<std::string>>& recordedArguments() {
  static std::optional<std::vector<std::string>> arguments;
  return arguments;
}

std::string runningSystemName() {
  utsname info{};
  if (uname(&info) != 0) return "Linux";
  return info.sysname;
}

std::vector<std::string> readProcCmdline() {
  std::vector<std::string> arguments;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Arguments in this file each end in a NUL byte, so "qvn\0--cli\0" gives {"qvn", "--cli"} with
  // no empty entry at the end. An empty argument in the middle is kept, and a file that cannot be
  // opened gives an empty list.
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

}  // namespace

SettingsGetter::SettingsGetter(ExecutionMode mode, std::optional<std::string> baseDir, std::string staticRoot,
                               std::string osName)
    : exeMode_(mode), baseDir_(std::move(baseDir)), staticRoot_(std::move(staticRoot)), osName_(std::move(osName)) {}

SettingsGetter& SettingsGetter::construct(ExecutionMode mode, std::optional<std::string> baseDir,
                                          std::string staticRoot, std::optional<std::string> osName) {
  std::lock_guard lock(instanceMutex());
  auto& slot = instanceSlot();
  if (slot) return *slot;
  // Runs while the slot is still empty: when it throws, no events are registered, no addon is
  // loaded and isConstructed stays false.
  validateSettingsEnvironment();
  QVNEvent::registerAll();
  std::unique_ptr<SettingsGetter> settings(
      new SettingsGetter(mode, std::move(baseDir), std::move(staticRoot), osName.value_or(runningSystemName())));
  settings->addons_ = &AddonsManager::getInstance();
  // The slot is filled before the addons load, since an addon that calls getInstance on this
  // thread would otherwise get the "before initialized" error. addons_ is set earlier still, so
  // hasSupport works for such a call.
  slot = std::move(settings);
  slot->addons_->loadAllAddons();
  return *slot;
}

SettingsGetter& SettingsGetter::getInstance() {
  std::lock_guard lock(instanceMutex());
  if (!instanceSlot()) throw std::logic_error("Get SettingsGetter before initialized it.");
  return *instanceSlot();
}

bool SettingsGetter::isConstructed() {
  std::lock_guard lock(instanceMutex());
  return static_cast<bool>(instanceSlot());
}

void SettingsGetter::destroyForTests() {
  std::lock_guard lock(instanceMutex());
  instanceSlot().reset();
}

std::optional<std::string> SettingsGetter::searchPath(const std::string& program, const std::string& pathList) {
  if (program.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  auto isExecutable = [](const fs::path& path) {
    std::error_code ec;
    // The regular-file test is needed because directories usually carry the execute bit too, and
    // access alone would accept them.
    return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
  };
  // A name with a slash is taken as a path and checked as it stands; the directory list is not
  // consulted, and the path is returned unchanged.
  if (program.find('/') != std::string::npos) {
    if (isExecutable(program)) return program;
    return std::nullopt;
  }
  std::stringstream stream(pathList);
  for (std::string dir; std::getline(stream, dir, ':');) {
    // An empty entry means the current directory: with "/usr/bin::/bin" the second candidate is
    // "./program". Directories are tried in list order and the first match wins.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (isExecutable(candidate)) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> SettingsGetter::which(const std::string& program) const {
  if (program.empty()) return std::nullopt;
  std::string name = program;
  if (isRunOnCosmopolitanLibc() && isWindows() && !name.ends_with(".exe")) name += ".exe";
  return searchPath(name, programSearchPathSetting());
}

bool SettingsGetter::hasSupport(const std::string& addon) const { return addons_->isAddonLoaded(addon); }

void SettingsGetter::setProcessArguments(std::vector<std::string> arguments) {
  std::lock_guard lock(argumentsMutex());
  recordedArguments() = std::move(arguments);
}

std::vector<std::string> SettingsGetter::processArguments() {
  std::lock_guard lock(argumentsMutex());
  // A recorded list counts even when it is empty; /proc is read again on each call until something
  // is recorded.
  if (!recordedArguments()) return readProcCmdline();
  return *recordedArguments();
}

bool SettingsGetter::isCLIMode() const {
  const auto arguments = processArguments();
  // Starts at 1 because entry 0 is the program's own name. The match is exact, so "--cli=1" does
  // not count.
  for (std::size_t i = 1; i < arguments.size(); ++i)
    if (arguments[i] == "--cli") return true;
  // Without a display the window cannot open; the command line is the front end then.
  return !hasGUISupport() || !hasDisplaySetting();
}

AccountFeatures& SettingsGetter::getFeatureManager() {
  // The first answer is kept for the object's life, so later calls return the same manager.
  if (featureManager_) return *featureManager_;
  if (hasFeaturesSupport()) {
    const auto module = addons_->getAddonModule("Features");
    if (module && module->createFeatureManager) {
      if (auto manager = module->createFeatureManager(*this)) {
        // The shared pointer keeps the addon's manager alive behind the raw pointer. The fallback
        // below is a singleton owned elsewhere, so only the raw pointer is set for it.
        ownedFeatureManager_ = std::move(manager);
        featureManager_ = ownedFeatureManager_.get();
        return *featureManager_;
      }
      getLogger("SettingsGetter")->warn("Error creating FeatureManager");
    }
  }
  featureManager_ = &DummyAccountFeatures::getInstance();
  return *featureManager_;
}

}  // namespace qvn::kernel
