/*
 * Checks how storage files are located and how addons are enabled, loaded and reported, inside a
 * throwaway home and working directory. The base fixture points the environment and the current
 * directory at that tree and discards the locator and manager singletons before and after a test,
 * so no instance leaks from one test to the next. The addon tests put recording modules into a
 * shared registry, drive the manager, and compare its loaded and failed lists with what the
 * modules saw. Variables and files have to be in place before the call that depends on them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bases/kernel/AccountFeatures.hpp"
#include "bases/kernel/AddonsManager.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using ::testing::HasSubstr;
using Location = kernel::StorageLocator::Location;

// A private home and working directory, with fresh locator and addon manager.
class KernelDirsTest : public ::testing::Test {
 protected:
  // The comma expressions create a directory first and then yield the argument, so home and work
  // exist before HOME and the current directory point at them. The three variables set to nullopt
  // are removed, so values from the developer's shell cannot change a result.
  KernelDirsTest()
      : home_((fs::create_directories(root_ / "home"), "HOME"), (root_ / "home").string()),
        override_("QVN_STORAGE_LOCATION", std::nullopt),
        disable_("DISABLE_ADDONS", std::nullopt),
        raise_("RAISE_EXCEPTION", std::nullopt),
        cwd_((fs::create_directories(root_ / "work"), root_ / "work")) {
    // Drops instances that other code in this process may have created under another environment.
    // The next getInstance() then builds its object under the variables set above.
    kernel::StorageLocator::destroyInstance();
    kernel::AddonsManager::destroyInstance();
  }
  // A destructor body runs before the members are destroyed, so the singletons go while the
  // private environment and directories are still in place.
  ~KernelDirsTest() override {
    kernel::StorageLocator::destroyInstance();
    kernel::AddonsManager::destroyInstance();
  }
  // The fixture does not create this directory. Some tests rely on that: one expects it to stay
  // absent and another puts a regular file in its place.
  fs::path homeDir() const { return root_ / "home" / ".quorvane"; }
  fs::path platformDir() const { return root_ / "home" / ".config" / "quorvane"; }
  // Asked from the process instead of built from root_, because the current path comes back with
  // symbolic links resolved and may be spelt differently from root_ / "work".
  fs::path workDir() const { return fs::current_path(); }

  // Declaration order matters here. root_ has to come first because the initialisers of home_ and
  // cwd_ use it, and reverse destruction lets cwd_ and the variables go before the directory tree.
  test::TempDir root_;
  ScopedEnv home_;
  ScopedEnv override_;
  ScopedEnv disable_;
  ScopedEnv raise_;
  test::ScopedCwd cwd_;
};

using StorageLocatorTest = KernelDirsTest;

// The table fixes the search order: the override, then the preferred location, then working
// directory, home and platform. A location counts only when the file exists there. If the file is
// nowhere, the result is still a path, under the override when one is set and under home
// otherwise.
TEST_F(StorageLocatorTest, FindStorageLookupOrder) {
  enum Where { WORK, HOME, PLATFORM, OVERRIDE };
  struct Case {
    std::string name;
    std::set<Where> present;
    std::optional<Location> preferred;
    bool withOverride;
    Where expected;
  };
  const std::vector<Case> cases = {
      {"working copy wins by default", {WORK, HOME}, std::nullopt, false, WORK},
      {"preference picks home", {WORK, HOME}, Location::HOME, false, HOME},
      {"missing preferred falls back to the order", {HOME, PLATFORM}, Location::CURRENT, false, HOME},
      {"platform only", {PLATFORM}, std::nullopt, false, PLATFORM},
      {"nothing: home path", {}, std::nullopt, false, HOME},
      {"override first", {OVERRIDE, WORK}, Location::CURRENT, true, OVERRIDE},
      {"override without the file", {WORK}, std::nullopt, true, WORK},
      {"override, nothing anywhere", {}, std::nullopt, true, OVERRIDE},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Files of earlier cases stay on disk, so a new name per case keeps them out of the search.
    // For example, case0.json remains in work and home while "platform only" looks for case3.json.
    const std::string file = "case" + std::to_string(index++) + ".json";
    const fs::path overrideDir = root_ / "override";
    // The override directory exists in all cases, so "override without the file" tests a missing
    // file and not a missing directory.
    fs::create_directories(overrideDir);
    const std::map<Where, fs::path> dirs = {
        {WORK, workDir()}, {HOME, homeDir()}, {PLATFORM, platformDir()}, {OVERRIDE, overrideDir}};
    for (Where w : c.present) test::writeFile(dirs.at(w) / file, "{}");
    ScopedEnv env("QVN_STORAGE_LOCATION",
                  c.withOverride ? std::optional<std::string>(overrideDir.string()) : std::nullopt);
    // The variable has just changed, so a new locator is needed for the result not to depend on
    // anything the previous instance kept.
    kernel::StorageLocator::destroyInstance();
    EXPECT_EQ(kernel::StorageLocator::getInstance().findStorage(file, c.preferred), dirs.at(c.expected) / file)
        << c.name;
    // findConfig has to give the same path as findStorage, including the fallback paths for files
    // that do not exist.
    EXPECT_EQ(kernel::StorageLocator::getInstance().findConfig(file, c.preferred), dirs.at(c.expected) / file)
        << c.name;
  }
}

// An override that names no existing directory counts as unset: overrideDir() is empty, and both
// lookup and directory creation go on to home.
TEST_F(StorageLocatorTest, OverrideNamingAMissingDirectoryIsIgnored) {
  ScopedEnv env("QVN_STORAGE_LOCATION", (root_ / "absent").string());
  test::writeFile(homeDir() / "a.json", "{}");
  EXPECT_FALSE(kernel::StorageLocator::getInstance().overrideDir());
  EXPECT_EQ(kernel::StorageLocator::getInstance().findStorage("a.json"), homeDir() / "a.json");
  EXPECT_EQ(kernel::StorageLocator::getInstance().ensureStorageDir(), homeDir());
}

// With no preference the directory chosen for writing is home, whereas findStorage looks in the
// working directory first. A preference is followed when its directory can be used.
TEST_F(StorageLocatorTest, EnsureStorageDirCreatesTheFirstUsableCandidate) {
  const std::vector<std::pair<std::optional<Location>, fs::path>> cases = {{std::nullopt, homeDir()},
                                                                           {Location::HOME, homeDir()},
                                                                           {Location::PLATFORM, platformDir()},
                                                                           {Location::CURRENT, workDir()}};
  for (const auto& [preferred, expected] : cases) {
    const fs::path dir = kernel::StorageLocator::getInstance().ensureStorageDir(preferred);
    EXPECT_EQ(dir, expected);
    EXPECT_TRUE(fs::is_directory(dir));
    // A file of this name must not be left behind in the chosen directory.
    EXPECT_FALSE(fs::exists(dir / ".write_test"));
  }
}

// The override beats even an explicit PLATFORM preference, and the home directory is not created
// as a side effect.
TEST_F(StorageLocatorTest, OverrideIsUsedAloneAndLogged) {
  const fs::path overrideDir = root_ / "override";
  fs::create_directories(overrideDir);
  ScopedEnv env("QVN_STORAGE_LOCATION", overrideDir.string());
  kernel::configureGlobalLogLevel(spdlog::level::info);
  ::testing::internal::CaptureStderr();
  // The locator is first built inside the captured section, so the message is caught whether
  // construction or the call itself writes it.
  EXPECT_EQ(kernel::StorageLocator::getInstance().ensureStorageDir(Location::PLATFORM), overrideDir);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Using QVN_STORAGE_LOCATION environment override: " + overrideDir.string()));
  EXPECT_FALSE(fs::exists(homeDir()));
}

TEST_F(StorageLocatorTest, UnusableCandidateIsSkippedWithAWarning) {
  // A regular file where the home directory should be makes it unusable.
  test::writeFile(homeDir(), "not a directory");
  // The level has to admit warnings before the call, or there would be no text to compare.
  kernel::configureGlobalLogLevel(spdlog::level::warn);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kernel::StorageLocator::getInstance().ensureStorageDir(), platformDir());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Unable to use " + homeDir().string() + " as storage directory => "));
}

// Addons made of real modules in the registry, recording what ran.
class AddonsManagerTest : public KernelDirsTest {
 protected:
  // The registry is separate from the manager, so destroying the manager does not empty it.
  // Modules hold callbacks into this fixture and have to leave while it is still alive.
  // Unregistering a name that was not registered just returns false, so the whole table can be
  // walked.
  void TearDown() override {
    for (const auto& addon : kernel::addonTable()) kernel::unregisterAddonModule(addon.name);
  }
  // A module that records its start-up and load steps.
  std::shared_ptr<kernel::AddonModule> recordingModule(const std::string& name) {
    auto module = std::make_shared<kernel::AddonModule>(name);
    // The callbacks keep a pointer to the fixture but their own copy of the name, since the
    // parameter is gone by the time they run.
    module->startup = [this, name] { started.push_back(name); };
    module->load = [this, name] { loaded.push_back(name); };
    return module;
  }
  void registerAll() {
    // Registration follows the addon table, so a test that needs a special module can register it
    // afterwards and replace the plain one.
    for (const auto& addon : kernel::addonTable()) kernel::registerAddonModule(recordingModule(addon.name));
  }
  void writeConfig(const std::string& text) { test::writeFile(workDir() / "addons.json", text); }
  kernel::AddonsManager& manager() { return kernel::AddonsManager::getInstance(); }
  // Names are appended as the callbacks run, so these two lists show both the order and the number
  // of calls.
  std::vector<std::string> started;
  std::vector<std::string> loaded;
};

// A file holding a JSON object decides alone, even when it disables nothing: "{}" with
// DISABLE_ADDONS=GUI leaves all five enabled. Without a file, or with broken JSON or a non-object,
// the environment list is used. Names are trimmed and blanks dropped, so " GUI, ,Tunnels" disables
// exactly two addons.
TEST_F(AddonsManagerTest, EnabledAddonsFollowTheConfigurationFileThenTheEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::string> env;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> all = {"API", "Features", "Upload", "Tunnels", "GUI"};
  const std::vector<Case> cases = {
      {"no configuration", std::nullopt, std::nullopt, all},
      {"environment list trimmed", std::nullopt, " GUI, ,Tunnels", {"API", "Features", "Upload"}},
      {"empty object silences the environment", "{}", "GUI", all},
      {"disabled not an array", R"({"disabled": "GUI"})", "GUI", all},
      {"invalid JSON falls back", "{not json", "GUI", {"API", "Features", "Upload", "Tunnels"}},
      {"array of names, blanks and non-text dropped",
       R"({"disabled": ["GUI", " Tunnels ", "", 3]})",
       "API",
       {"API", "Features", "Upload"}},
      {"non-object falls back", "[1, 2]", "API", {"Features", "Upload", "Tunnels", "GUI"}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Starts the case without the previous case's file. The error_code overload keeps a failed
    // removal from throwing.
    fs::remove(workDir() / "addons.json", ec);
    if (c.file) writeConfig(*c.file);
    ScopedEnv env("DISABLE_ADDONS", c.env);
    // The manager is not reset between cases, so this also shows that file and environment are
    // consulted again on each call.
    EXPECT_EQ(manager().getEnabledAddons(), c.expected) << c.name;
  }
}

// The file lists Tunnels before GUI but the summary reads "GUI, Tunnels", so the logged names are
// sorted. The summary is an INFO message and would be missing at a higher level.
TEST_F(AddonsManagerTest, ArrayWarningAndDisabledSummaryAreLogged) {
  kernel::configureGlobalLogLevel(spdlog::level::info);
  writeConfig(R"({"disabled": "GUI"})");
  ::testing::internal::CaptureStderr();
  manager().getEnabledAddons();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("addons.json 'disabled' field should be an array, got: string"));
  writeConfig(R"({"disabled": ["Tunnels", "GUI"]})");
  ::testing::internal::CaptureStderr();
  manager().getEnabledAddons();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[INFO] AddonsManager: Disabled addons: GUI, Tunnels"));
}

// Nothing is registered here, so all five addons fail, and the failures keep table order.
TEST_F(AddonsManagerTest, AddonsOutsideTheBuildFailToImport) {
  kernel::configureGlobalLogLevel(spdlog::level::warn);
  ::testing::internal::CaptureStderr();
  manager().loadAllAddons();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(manager().getLoadedAddons().empty());
  const auto failed = manager().getFailedAddons();
  // Has to be fatal, because the loop below uses the same index for the failure list and the addon
  // table.
  ASSERT_EQ(failed.size(), 5u);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    const std::string& name = kernel::addonTable()[i].name;
    EXPECT_EQ(failed[i].first, name);
    EXPECT_THAT(err, HasSubstr("Could not import addon " + name + ": No module named 'addons." + name + "'"));
  }
  EXPECT_THAT(err, HasSubstr("Failed to load addons: ['API', 'Features', 'Upload', 'Tunnels', 'GUI']"));
}

// Loading an addon that is already loaded returns true without running its load step again, so the
// count stays at five.
TEST_F(AddonsManagerTest, AllAddonsLoadInTableOrderOnce) {
  registerAll();
  manager().loadAllAddons();
  const std::vector<std::string> all = {"API", "Features", "Upload", "Tunnels", "GUI"};
  EXPECT_EQ(manager().getLoadedAddons(), all);
  EXPECT_EQ(loaded, all);
  EXPECT_EQ(started, all);
  EXPECT_TRUE(manager().loadAddon("GUI"));
  EXPECT_EQ(loaded.size(), 5u);
}

// Asking for GUI first brings in API, Features and Upload. Tunnels is not among its requirements
// and stays unloaded.
TEST_F(AddonsManagerTest, RequirementsLoadFirst) {
  registerAll();
  EXPECT_TRUE(manager().loadAddon("GUI"));
  EXPECT_EQ(manager().getLoadedAddons(), (std::vector<std::string>{"API", "Features", "Upload", "GUI"}));
}

// Upload needs Features, and GUI needs both, so one disabled addon takes two others down. The
// disabled addon itself is not reported as failed, which is why two failures are expected and not
// three. The messages name the missing addons first and then the full requirement list.
TEST_F(AddonsManagerTest, DisablingFeaturesCascades) {
  registerAll();
  ScopedEnv env("DISABLE_ADDONS", "Features");
  manager().loadAllAddons();
  EXPECT_EQ(manager().getLoadedAddons(), (std::vector<std::string>{"API", "Tunnels"}));
  const auto failed = manager().getFailedAddons();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0],
            std::make_pair(std::string("Upload"),
                           std::string("Addon Upload requires unavailable addons: Features. Required: Features")));
  EXPECT_EQ(failed[1], std::make_pair(std::string("GUI"), std::string("Addon GUI requires unavailable addons: Upload, "
                                                                      "Features. Required: Upload, Features")));
  // The requirement check comes before the load step, so a rejected module must not have run it.
  EXPECT_TRUE(std::find(loaded.begin(), loaded.end(), "Upload") == loaded.end());
}

// Features requires API, so it has already failed when it is requested again. The unchanged start
// count shows that the second request does not start anything.
TEST_F(AddonsManagerTest, FailureIsRememberedAndObjectsOfFailedAddonsAreNull) {
  registerAll();
  ScopedEnv env("DISABLE_ADDONS", "API");
  manager().loadAllAddons();
  const auto startsBefore = started.size();
  EXPECT_FALSE(manager().loadAddon("Features"));
  EXPECT_EQ(started.size(), startsBefore);
  kernel::configureGlobalLogLevel(spdlog::level::warn);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(manager().getAddonModule("Upload"), nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Addon Upload is not loaded"));
}

// A second registration replaces the first instead of stacking on it: after one unregister the
// name is gone and does not fall back to the earlier module.
TEST_F(AddonsManagerTest, RegistrationsAreFoundByNameAndTheLatestWins) {
  EXPECT_EQ(kernel::findAddonModule("API"), nullptr);
  const auto first = recordingModule("API");
  const auto second = recordingModule("API");
  kernel::registerAddonModule(first);
  EXPECT_EQ(kernel::findAddonModule("API"), first);
  kernel::registerAddonModule(second);
  EXPECT_EQ(kernel::findAddonModule("API"), second);
  EXPECT_TRUE(kernel::unregisterAddonModule("API"));
  EXPECT_FALSE(kernel::unregisterAddonModule("API"));
  EXPECT_EQ(kernel::findAddonModule("API"), nullptr);
}

TEST_F(AddonsManagerTest, SlotsOfLoadedAddonsAreReachedThroughTheirModule) {
  registerAll();
  auto features = recordingModule("Features");
  // The factory returns a null pointer because this test checks only that the slot is filled and
  // does not call it.
  features->createFeatureManager = [](kernel::SettingsGetter&) { return std::shared_ptr<kernel::AccountFeatures>(); };
  kernel::registerAddonModule(features);
  // Being registered is not enough; the module is handed out only once the manager has loaded it.
  EXPECT_EQ(manager().getAddonModule("Features"), nullptr);
  manager().loadAllAddons();
  const auto loadedFeatures = manager().getAddonModule("Features");
  ASSERT_NE(loadedFeatures, nullptr);
  EXPECT_EQ(loadedFeatures->name, "Features");
  EXPECT_TRUE(static_cast<bool>(loadedFeatures->createFeatureManager));
  const auto api = manager().getAddonModule("API");
  ASSERT_NE(api, nullptr);
  EXPECT_FALSE(static_cast<bool>(api->createFeatureManager));
}

TEST_F(AddonsManagerTest, LoadErrorsAreRecordedOrRaised) {
  auto tunnels = std::make_shared<kernel::AddonModule>("Tunnels");
  tunnels->load = [] { throw std::runtime_error("bad config"); };
  kernel::registerAddonModule(tunnels);
  EXPECT_FALSE(manager().loadAddon("Tunnels"));
  EXPECT_EQ(manager().getFailedAddons().at(0).second, "bad config");
  // Clears the remembered failure. Without this, the next request would be answered from the
  // record and the load step would not run and throw.
  manager().reset();
  ScopedEnv raise("RAISE_EXCEPTION", "True");
  EXPECT_THROW(manager().loadAddon("Tunnels"), std::runtime_error);
}

// Reloading runs start-up a second time but leaves a single entry in the loaded list.
TEST_F(AddonsManagerTest, ReloadRunsStartUpAgain) {
  registerAll();
  EXPECT_TRUE(manager().loadAddon("Tunnels"));
  EXPECT_TRUE(manager().reloadAddon("Tunnels"));
  EXPECT_EQ(started, (std::vector<std::string>{"Tunnels", "Tunnels"}));
  EXPECT_EQ(manager().getLoadedAddons(), std::vector<std::string>{"Tunnels"});
}

}  // namespace
}  // namespace qvn
