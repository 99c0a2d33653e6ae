#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Env.hpp"
#include "bases/kernel/SettingsFile.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(SettingsFileParseTest, LinesAreAssignmentsCommentsOrReportedAsBad) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> value;  // nullopt: skipped
    bool bad;
  };
  const std::vector<Case> cases = {
      {"BUILTIN_TUNNEL=relay.example", std::pair{"BUILTIN_TUNNEL", "relay.example"}, false},
      {"  QVN_RELAY_ADDRESS = 10.0.0.2:7835  ", std::pair{"QVN_RELAY_ADDRESS", "10.0.0.2:7835"}, false},
      {"STATIC_SERVER=\"https://files.example\"", std::pair{"STATIC_SERVER", "https://files.example"}, false},
      {"TUNNEL_TOKEN_SERVER_URL='https://relay.example'", std::pair{"TUNNEL_TOKEN_SERVER_URL", "https://relay.example"},
       false},
      {"URL=https://a.example/x?y=1#frag", std::pair{"URL", "https://a.example/x?y=1#frag"}, false},
      {"EMPTY=", std::pair{"EMPTY", ""}, false},
      {"HALF=\"open", std::pair{"HALF", "\"open"}, false},
      {"# BUILTIN_TUNNEL=commented.example", std::nullopt, false},
      {"   ", std::nullopt, false},
      {"just words", std::nullopt, true},
      {"=value", std::nullopt, true},
      {"1ST=value", std::nullopt, true},
      {"BAD NAME=value", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const SettingsFileContent parsed = parseSettings("FIRST=1\r\n" + c.line + "\n");
    EXPECT_EQ(parsed.values.at("FIRST"), "1") << c.line;
    if (c.value) {
      ASSERT_EQ(parsed.values.count(c.value->first), 1u) << c.line;
      EXPECT_EQ(parsed.values.at(c.value->first), c.value->second) << c.line;
    } else {
      EXPECT_EQ(parsed.values.size(), 1u) << c.line;
    }
    EXPECT_EQ(parsed.badLines, c.bad ? std::vector<int>{2} : std::vector<int>{}) << c.line;
  }
  EXPECT_EQ(parseSettings("A=1\nA=2\n").values.at("A"), "2");
}

class SettingsFileTest : public ::testing::Test {
 protected:
  SettingsFileTest()
      : home_((fs::create_directories(root_ / "home"), "HOME"), (root_ / "home").string()),
        override_((fs::create_directories(root_ / "store"), "QVN_STORAGE_LOCATION"), (root_ / "store").string()),
        cwd_((fs::create_directories(root_ / "work"), root_ / "work")) {
    reset();
  }
  ~SettingsFileTest() override { reset(); }
  static void reset() {
    StorageLocator::destroyInstance();
    reloadSettingsFile();
  }

  test::TempDir root_;
  ScopedEnv home_;
  ScopedEnv override_;
  test::ScopedCwd cwd_;
};

TEST_F(SettingsFileTest, TheFileSuppliesWhatTheEnvironmentLeavesUnsetAndTheEnvironmentWins) {
  test::writeFile(root_ / "store" / "settings",
                  "# my own relay\nQVN_TEST_RELAY=relay.example\nQVN_TEST_BOTH=from-file\nQVN_TEST_NUMBER=42\n");
  ScopedEnv unset("QVN_TEST_RELAY", std::nullopt);
  ScopedEnv both("QVN_TEST_BOTH", "from-env");
  ScopedEnv empty("QVN_TEST_NUMBER", std::nullopt);

  EXPECT_EQ(getEnv("QVN_TEST_RELAY"), "relay.example");
  EXPECT_EQ(getEnv("QVN_TEST_BOTH"), "from-env");
  EXPECT_EQ(getEnv("QVN_TEST_NUMBER", 5), 42);
  EXPECT_EQ(getEnv("QVN_TEST_MISSING", std::string("default")), "default");
  EXPECT_EQ(getProcessEnv("QVN_TEST_RELAY"), std::nullopt);
  {
    // A variable set to the empty text is still set: the environment decides.
    ScopedEnv blank("QVN_TEST_RELAY", "");
    EXPECT_EQ(getEnv("QVN_TEST_RELAY"), "");
  }
}

TEST_F(SettingsFileTest, TheSettingsReadersOfTheKernelSeeTheFile) {
  test::writeFile(root_ / "store" / "settings", "RAISE_EXCEPTION=True\nDISABLE_ADDONS=GUI\n");
  ScopedEnv raise("RAISE_EXCEPTION", std::nullopt);
  ScopedEnv disable("DISABLE_ADDONS", std::nullopt);
  EXPECT_TRUE(isEnvTrue("RAISE_EXCEPTION"));
  EXPECT_EQ(getEnv("DISABLE_ADDONS"), "GUI");
}

TEST_F(SettingsFileTest, OnlyTheStorageDirectoryIsRead) {
  // Without the override: the home storage directory, then the platform one; never the working directory.
  ScopedEnv noOverride("QVN_STORAGE_LOCATION", std::nullopt);
  ScopedEnv unset("QVN_TEST_WHERE", std::nullopt);
  reset();
  test::writeFile(root_ / "work" / "settings", "QVN_TEST_WHERE=working\n");
  EXPECT_EQ(getEnv("QVN_TEST_WHERE"), std::nullopt);

  test::writeFile(root_ / "home" / ".config" / "quorvane" / "settings", "QVN_TEST_WHERE=platform\n");
  reset();
  EXPECT_EQ(settingsFilePath(), root_ / "home" / ".config" / "quorvane" / "settings");
  EXPECT_EQ(getEnv("QVN_TEST_WHERE"), "platform");

  test::writeFile(root_ / "home" / ".quorvane" / "settings", "QVN_TEST_WHERE=home\n");
  reset();
  EXPECT_EQ(getEnv("QVN_TEST_WHERE"), "home");
}

TEST_F(SettingsFileTest, OverrideDirectoryIsUsedAlone) {
  ScopedEnv unset("QVN_TEST_WHERE", std::nullopt);
  test::writeFile(root_ / "home" / ".quorvane" / "settings", "QVN_TEST_WHERE=home\n");
  EXPECT_EQ(settingsFilePath(), root_ / "store" / "settings");
  EXPECT_EQ(getEnv("QVN_TEST_WHERE"), std::nullopt);
}

TEST_F(SettingsFileTest, BadLinesAreShownOnceByNumberWithoutTheirText) {
  test::writeFile(root_ / "store" / "settings", "GOOD=1\nBORE_SECRET hunter2\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(getEnv("GOOD"), "1");
  EXPECT_EQ(getEnv("GOOD"), "1");
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown, "Ignoring line 2 of " + (root_ / "store" / "settings").string() + ": not NAME=value\n");
}

}  // namespace
}  // namespace qvn
