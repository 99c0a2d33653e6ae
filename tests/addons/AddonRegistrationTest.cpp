// The stand-in addons of this folder, linked as the program links its addons, reached only through the
// addon registration: each slot through the path the program uses, the configuration switching addons
// off, and a missing requirement turning an addon into a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/AddonRecord.hpp"
#include "app/Components.hpp"
#include "app/Entry.hpp"
#include "app/UploadFlow.hpp"
#include "app/api/ServiceClient.hpp"
#include "bases/kernel/AccountFeatures.hpp"
#include "bases/kernel/AddonsManager.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/kernel/cli/VersionReport.hpp"
#include "bases/tunnel/TunnelRunner.hpp"
#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using ::testing::HasSubstr;

// Order counts as well as names: the addon table, the CMake list and the loaded addons are
// compared with this vector element by element.
const std::vector<std::string> ALL = {"API", "Features", "Upload", "Tunnels", "GUI"};

class AddonRegistrationTest : public ::testing::Test {
 protected:
  // Each comma expression creates a directory first and then yields its right-hand side, so the
  // home folder exists before HOME names it and the work folder exists before it becomes the
  // current directory.
  AddonRegistrationTest()
      : home_((fs::create_directories(root_ / "home"), "HOME"), (root_ / "home").string()),
        override_("QVN_STORAGE_LOCATION", std::nullopt),
        disable_("DISABLE_ADDONS", std::nullopt),
        raise_("RAISE_EXCEPTION", std::nullopt),
        cwd_((fs::create_directories(root_ / "work"), root_ / "work")) {
    // Runs once the environment and current directory are in place, so whatever a test constructs
    // afterwards starts from them.
    reset();
  }
  // A destructor body runs before the members are destroyed, so the singletons go while the
  // temporary folder, the variables and the working directory still hold.
  ~AddonRegistrationTest() override { reset(); }
  static void reset() {
    kernel::SettingsGetter::destroyForTests();
    kernel::AddonsManager::destroyInstance();
    kernel::StorageLocator::destroyInstance();
    kernel::DummyAccountFeatures::destroyInstance();
    kernel::SettingsGetter::setProcessArguments({"qvn", "--cli"});
  }
  // Call it after the environment and addons.json are in place; the tests below prepare both
  // first.
  static kernel::SettingsGetter& construct() { return kernel::SettingsGetter::construct(); }
  // The current directory is the temporary work folder held by cwd_, so the file does not land in
  // the source or build tree.
  static void writeConfig(const std::string& text) { test::writeFile(fs::current_path() / "addons.json", text); }
  static std::vector<std::string> failedNames() {
    std::vector<std::string> names;
    for (const auto& [name, error] : kernel::AddonsManager::getInstance().getFailedAddons()) names.push_back(name);
    return names;
  }
  // An addon that did not fail gives an empty string, so a comparison with an expected message
  // also shows that the failure was recorded.
  static std::string failure(const std::string& name) {
    for (const auto& [failed, error] : kernel::AddonsManager::getInstance().getFailedAddons())
      if (failed == name) return error;
    return {};
  }

  // Must stay the first member: the initialisers of home_ and cwd_ use its path. Destruction runs
  // in reverse, so cwd_ goes first and this folder last.
  test::TempDir root_;
  ScopedEnv home_;
  ScopedEnv override_;
  ScopedEnv disable_;
  ScopedEnv raise_;
  test::ScopedCwd cwd_;
};

TEST_F(AddonRegistrationTest, EveryAddonOfTheTableIsRegisteredBeforeMainRuns) {
  for (const auto& name : ALL) {
    const auto module = kernel::findAddonModule(name);
    // An assertion rather than an expectation, because the next line dereferences the pointer.
    ASSERT_NE(module, nullptr) << name << " was not registered: its registrar did not run";
    EXPECT_EQ(module->name, name);
    EXPECT_NE(std::dynamic_pointer_cast<const AddonRecord>(module), nullptr) << name;
  }
}

TEST_F(AddonRegistrationTest, TheBuildsAddonListIsTheAddonTable) {
  std::vector<std::string> table;
  for (const auto& addon : kernel::addonTable()) table.push_back(addon.name);
  EXPECT_EQ(table, ALL);
  // The root CMakeLists adds the addon folders with one `foreach(addon ...)` line.
  std::ifstream in(std::string(QVN_SOURCE_ROOT) + "/CMakeLists.txt");
  std::vector<std::string> listed;
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = "foreach(addon ";
    // Searching backwards from position 0 can match only at the start of the line, so an indented
    // foreach is skipped.
    if (line.rfind(prefix, 0) != 0) continue;
    // The length is the position of the closing parenthesis minus the prefix. For "foreach(addon
    // API GUI)" that is 21 - 14 = 7 characters, "API GUI", which the stream then splits at
    // whitespace.
    std::istringstream names(line.substr(prefix.size(), line.find(')') - prefix.size()));
    for (std::string name; names >> name;) listed.push_back(name);
  }
  // If the file cannot be opened, the loop adds nothing and the empty list fails here.
  EXPECT_EQ(listed, table);
}

TEST_F(AddonRegistrationTest, EachSlotIsReachedThroughTheProgramsPath) {
  kernel::SettingsGetter& settings = construct();
  EXPECT_EQ(kernel::AddonsManager::getInstance().getLoadedAddons(), ALL);

  EXPECT_EQ(settings.getFeatureManager().user().name(), std::optional<std::string>("Stand-in"));

  const auto first = getAPIHandler();
  const auto second = getAPIHandler("device");
  EXPECT_EQ(first->getServerURL(), "https://service.test/default");
  EXPECT_EQ(second->getServerURL(), "https://service.test/device");

  const auto strategy = uploadStrategyFactory()(std::string("serial-1"), std::string("Pull"), true);
  EXPECT_EQ(strategy->strategyName(), "StandIn:serial-1:Pull:e2ee");

  // The provider's layer goes on top of the built-in runner and names the tunnel.
  EXPECT_EQ(tunnel::TunnelRunner(1).getTunnelType(), "default");
  EXPECT_EQ(makeTunnelRunner(settings, 1)->getTunnelType(), "stand-in");

  // 42 can be told apart from the 1 that runGUIMain returns when the GUI addon is absent.
  EXPECT_EQ(runGUIMain(), 42);
}

TEST_F(AddonRegistrationTest, DisabledAddonsAreLeftOutAndTheirSlotsWithThem) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::string> env;
    std::vector<std::string> loaded;
  };
  // In the last case the file names only GUI while the environment names Tunnels, and Tunnels
  // still loads: the file replaces the variable's list instead of being merged with it.
  const std::vector<Case> cases = {
      {"environment", std::nullopt, "Tunnels, GUI", {"API", "Features", "Upload"}},
      {"addons.json", R"({"disabled": ["Tunnels", "GUI"]})", std::nullopt, {"API", "Features", "Upload"}},
      {"addons.json wins over the environment",
       R"({"disabled": ["GUI"]})",
       "Tunnels",
       {"API", "Features", "Upload", "Tunnels"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the settings and addons built for the previous case would still be in place.
    reset();
    std::error_code ec;
    // Removes the previous case's file, so that a case without one really runs without one. The
    // error code overload reports problems without throwing.
    fs::remove(fs::current_path() / "addons.json", ec);
    if (c.file) writeConfig(*c.file);
    ScopedEnv env("DISABLE_ADDONS", c.env);
    kernel::SettingsGetter& settings = construct();
    EXPECT_EQ(kernel::AddonsManager::getInstance().getLoadedAddons(), c.loaded);
    EXPECT_TRUE(failedNames().empty());
    const bool tunnels = std::count(c.loaded.begin(), c.loaded.end(), "Tunnels") != 0;
    EXPECT_EQ(makeTunnelRunner(settings, 1)->getTunnelType(), tunnels ? "stand-in" : "default");
    ::testing::internal::CaptureStderr();
    // GUI is disabled in all three cases, so the fallback answers each time with exit code 1 and a
    // message on stderr.
    EXPECT_EQ(runGUIMain(), 1);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("GUI support not available. Install required dependencies or use CLI mode."));
  }
}

TEST_F(AddonRegistrationTest, AMissingRequirementFailsTheAddonsThatNeedIt) {
  ScopedEnv env("DISABLE_ADDONS", "API");
  kernel::SettingsGetter& settings = construct();
  EXPECT_EQ(kernel::AddonsManager::getInstance().getLoadedAddons(), std::vector<std::string>{"Tunnels"});
  // The failure spreads along the chain: Features needs API, Upload needs Features, and GUI needs
  // both Upload and Features. API itself was switched off, so it counts as neither loaded nor
  // failed.
  EXPECT_EQ(failedNames(), (std::vector<std::string>{"Features", "Upload", "GUI"}));
  EXPECT_EQ(failure("Features"), "Addon Features requires unavailable addons: API. Required: API");
  EXPECT_EQ(failure("Upload"), "Addon Upload requires unavailable addons: Features. Required: Features");
  EXPECT_EQ(failure("GUI"), "Addon GUI requires unavailable addons: Upload, Features. Required: Upload, Features");

  // Without their addons the fallbacks answer.
  EXPECT_EQ(&settings.getFeatureManager(),
            static_cast<kernel::AccountFeatures*>(&kernel::DummyAccountFeatures::getInstance()));
  const auto api = getAPIHandler("device");
  EXPECT_EQ(api->getServerURL(), "http://127.0.0.1");
  const nlohmann::json expected = {{"success", false}, {"message", "Dummy API handler - no real requests made"}};
  EXPECT_EQ(api->get("user/info"), expected);
  EXPECT_EQ(api->post("upload", {{"a", 1}}), expected);
  EXPECT_EQ(api->put("upload/1"), expected);

  ::testing::internal::CaptureStdout();
  kernel::showVersion();
  const std::string report = ::testing::internal::GetCapturedStdout();
  // Names are padded to 13 columns after the indent: Features takes 5 spaces, GUI takes 10.
  EXPECT_THAT(report, HasSubstr("  Features     [FAIL] Failed to load\n"));
  EXPECT_THAT(report, HasSubstr("  Upload       [FAIL] Failed to load\n"));
  EXPECT_THAT(report, HasSubstr("  GUI          [FAIL] Failed to load\n"));
  EXPECT_THAT(report, HasSubstr("  Tunnels      [OK] Loaded\n"));
  // A disabled addon gets no row at all, unlike a failed one.
  EXPECT_THAT(report, ::testing::Not(HasSubstr("  API ")));
}

}  // namespace
}  // namespace qvn
