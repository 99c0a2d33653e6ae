/*
 * Exercises the settings file from its line parser up to the typed readers built on it. Parsing is
 * tested on plain strings; the other tests write real files below a temporary home, storage and
 * working directory and read them back through the kernel's getters. The process environment ranks
 * above the file, so the tests clear or set variables to decide which source answers. The storage
 * locator and the loaded file are shared by the whole process, which is why the fixture resets
 * them around each test and some tests reset them again after changing files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Env.hpp"
#include "bases/kernel/Settings.hpp"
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
  // Spaces around the name and the value are dropped, and quotes go only as a matching pair, so
  // HALF keeps its lone quote. A # starts a comment at the head of a line but stays inside a
  // value, as in #frag. A name may not be empty, begin with a digit or contain a space.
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
    // The tested line is always the second, so a bad one must be reported as 2. The first ends in
    // CRLF and must come out as "1" without the carriage return.
    const kernel::SettingsFileContent parsed = kernel::parseSettings("FIRST=1\r\n" + c.line + "\n");
    EXPECT_EQ(parsed.values.at("FIRST"), "1") << c.line;
    if (c.value) {
      ASSERT_EQ(parsed.values.count(c.value->first), 1u) << c.line;
      EXPECT_EQ(parsed.values.at(c.value->first), c.value->second) << c.line;
    } else {
      EXPECT_EQ(parsed.values.size(), 1u) << c.line;
    }
    EXPECT_EQ(parsed.badLines, c.bad ? std::vector<int>{2} : std::vector<int>{}) << c.line;
  }
  // A repeated name is not an error: the later assignment replaces the earlier one.
  EXPECT_EQ(kernel::parseSettings("A=1\nA=2\n").values.at("A"), "2");
}

// Gives each test its own home, storage and working directory. Tests write the settings file after
// the constructor's reset, so the first getter call of the test is the one that meets it.
class SettingsFileTest : public ::testing::Test {
 protected:
  // The comma expressions create each directory before the variable or the working directory
  // points to it.
  SettingsFileTest()
      : home_((fs::create_directories(root_ / "home"), "HOME"), (root_ / "home").string()),
        override_((fs::create_directories(root_ / "store"), "QVN_STORAGE_LOCATION"), (root_ / "store").string()),
        cwd_((fs::create_directories(root_ / "work"), root_ / "work")) {
    reset();
  }
  // The body runs before the members are destroyed, so this reset still happens under the test's
  // own environment and directories.
  ~SettingsFileTest() override { reset(); }
  // Drops the process-wide state that depends on the environment and the file. Call it after
  // changing either the storage location or a file that may already have been loaded.
  static void reset() {
    kernel::StorageLocator::destroyInstance();
    kernel::reloadSettingsFile();
  }

  // Must stay the first member: the others are built from its path, and being destroyed last it
  // outlives the working directory set inside it.
  test::TempDir root_;
  ScopedEnv home_;
  ScopedEnv override_;
  test::ScopedCwd cwd_;
};

TEST_F(SettingsFileTest, TheFileSuppliesWhatTheEnvironmentLeavesUnsetAndTheEnvironmentWins) {
  test::writeFile(root_ / "store" / "settings",
                  "# my own relay\nQVN_TEST_RELAY=relay.example\nQVN_TEST_BOTH=from-file\nQVN_TEST_NUMBER=42\n");
  // Cleared because a value inherited from the caller's environment would win over the file.
  ScopedEnv unset("QVN_TEST_RELAY", std::nullopt);
  ScopedEnv both("QVN_TEST_BOTH", "from-env");
  ScopedEnv empty("QVN_TEST_NUMBER", std::nullopt);

  EXPECT_EQ(kernel::getEnv("QVN_TEST_RELAY"), "relay.example");
  EXPECT_EQ(kernel::getEnv("QVN_TEST_BOTH"), "from-env");
  // The type of the default picks the overload: with an int default the file's text 42 comes back
  // as a number.
  EXPECT_EQ(kernel::getEnv("QVN_TEST_NUMBER", 5), 42);
  EXPECT_EQ(kernel::getEnv("QVN_TEST_MISSING", std::string("default")), "default");
  // getProcessEnv leaves the file out, so the same name that getEnv just found is absent here.
  EXPECT_EQ(kernel::getProcessEnv("QVN_TEST_RELAY"), std::nullopt);
  {
    // A variable set to the empty text is still set: the environment decides.
    ScopedEnv blank("QVN_TEST_RELAY", "");
    EXPECT_EQ(kernel::getEnv("QVN_TEST_RELAY"), "");
  }
}

TEST_F(SettingsFileTest, TheSettingsReadersOfTheKernelSeeTheFile) {
  test::writeFile(root_ / "store" / "settings", "RAISE_EXCEPTION=True\nDISABLE_ADDONS=GUI\n");
  ScopedEnv raise("RAISE_EXCEPTION", std::nullopt);
  ScopedEnv disable("DISABLE_ADDONS", std::nullopt);
  EXPECT_TRUE(kernel::isEnvTrue("RAISE_EXCEPTION"));
  EXPECT_EQ(kernel::getEnv("DISABLE_ADDONS"), "GUI");
}

TEST_F(SettingsFileTest, OnlyTheStorageDirectoryIsRead) {
  // Without the override: the home storage directory, then the platform one; never the working directory.
  ScopedEnv noOverride("QVN_STORAGE_LOCATION", std::nullopt);
  ScopedEnv unset("QVN_TEST_WHERE", std::nullopt);
  // The constructor's reset ran while the override was still set, so the location has to be worked
  // out again without it.
  reset();
  // A decoy: the value must stay absent although the process runs in this directory.
  test::writeFile(root_ / "work" / "settings", "QVN_TEST_WHERE=working\n");
  EXPECT_EQ(kernel::getEnv("QVN_TEST_WHERE"), std::nullopt);

  test::writeFile(root_ / "home" / ".config" / "quorvane" / "settings", "QVN_TEST_WHERE=platform\n");
  reset();
  EXPECT_EQ(kernel::settingsFilePath(), root_ / "home" / ".config" / "quorvane" / "settings");
  EXPECT_EQ(kernel::getEnv("QVN_TEST_WHERE"), "platform");

  // The platform file from the step above still exists, so reading "home" proves the order of the
  // two directories and not just that one of them was found.
  test::writeFile(root_ / "home" / ".quorvane" / "settings", "QVN_TEST_WHERE=home\n");
  reset();
  EXPECT_EQ(kernel::getEnv("QVN_TEST_WHERE"), "home");
}

TEST_F(SettingsFileTest, OverrideDirectoryIsUsedAlone) {
  ScopedEnv unset("QVN_TEST_WHERE", std::nullopt);
  // A decoy again: the override directory has no settings file, and the lookup must not fall back
  // to this one.
  test::writeFile(root_ / "home" / ".quorvane" / "settings", "QVN_TEST_WHERE=home\n");
  EXPECT_EQ(kernel::settingsFilePath(), root_ / "store" / "settings");
  EXPECT_EQ(kernel::getEnv("QVN_TEST_WHERE"), std::nullopt);
}

TEST_F(SettingsFileTest, BadLinesAreShownOnceByNumberWithoutTheirText) {
  test::writeFile(root_ / "store" / "settings", "GOOD=1\nBORE_SECRET hunter2\n");
  ::testing::internal::CaptureStderr();
  // The first read loads the file and reports the bad line; the second must add nothing. The exact
  // comparison below catches both a repeated message and any leak of the line's text.
  EXPECT_EQ(kernel::getEnv("GOOD"), "1");
  EXPECT_EQ(kernel::getEnv("GOOD"), "1");
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown, "Ignoring line 2 of " + (root_ / "store" / "settings").string() + ": not NAME=value\n");
}

TEST_F(SettingsFileTest, SwitchesAreOnOnlyForExactlyTrueAndTheEnvironmentWinsOverTheFile) {
  const std::vector<std::pair<const char*, bool (*)()>> switches = {
      {"RAISE_EXCEPTION", kernel::raiseExceptionSetting},
      {"UPLOAD_NO_RETRY", kernel::uploadNoRetrySetting},
      {"JS_DEBUG", kernel::jsDebugSetting},
      {"JS_LOG_TO_SERVER_DEBUG", kernel::jsLogToServerDebugSetting},
      {"DISABLE_WEBRTC", kernel::disableWebRTCSetting},
      {"DISABLE_HTTP_FALLBACK", kernel::disableHTTPFallbackSetting},
      {"WEBRTC_CLI_SIMULATE_STALL", kernel::webrtcCliSimulateStallSetting},
      {"WEBRTC_CLI_SIMULATE_ICE_FAILURE", kernel::webrtcCliSimulateIceFailureSetting},
      {"WEBRTC_CLI_SIMULATE_CONNECTION_HANG", kernel::webrtcCliSimulateConnectionHangSetting},
  };
  std::string file;
  // The file turns all the switches on together. A reader that looked up the wrong name would
  // therefore still answer true when its own variable is set to "1", and fail.
  for (const auto& [name, read] : switches) file += std::string(name) + "=True\n";
  for (const auto& [name, read] : switches) {
    ScopedEnv unset(name, std::nullopt);
    test::writeFile(root_ / "store" / "settings", "");
    reset();
    EXPECT_FALSE(read()) << name << " unset";
    test::writeFile(root_ / "store" / "settings", file);
    reset();
    EXPECT_TRUE(read()) << name << " from the file";
    // There is no reset between these values, so a reader has to look at the environment on each
    // call instead of keeping an earlier answer.
    for (const auto& [value, expected] :
         std::vector<std::pair<const char*, bool>>{{"true", false}, {"1", false}, {"True", true}}) {
      ScopedEnv set(name, value);
      EXPECT_EQ(read(), expected) << name << "=" << value << " in the environment";
    }
  }
}

TEST_F(SettingsFileTest, TypedSettingsKeepTheirDefaultsAndParsing) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // in the environment; nullopt: unset
    std::function<std::string()> read;
    std::string expected;
  };
  // These adapters turn readers with different return types into functions returning text, so that
  // one table can hold them all.
  auto text = [](auto read) { return [read] { return read(); }; };
  auto number = [](auto read) {
    return [read]() -> std::string {
      const auto value = read();
      // An empty optional becomes a word, which keeps it apart from a valid 0.
      return value ? std::to_string(*value) : "absent";
    };
  };
  auto seconds = [] { return std::to_string(kernel::tunnelReconnectTimeoutSetting().count()); };
  // The settings differ in what they accept. The reconnect timeout falls back to 180 for zero,
  // negative and non-numeric text. The connection timeout takes 0 and a leading plus, while a
  // negative or fractional value is absent. The pending offers limit refuses 0. An empty
  // BUILTIN_TUNNEL means the default, but an empty NO_COLOR still switches colours off.
  const std::vector<Case> cases = {
      {"BUILTIN_TUNNEL", std::nullopt, text(kernel::builtinTunnelSetting), "relay.quorvane.app"},
      {"BUILTIN_TUNNEL", "", text(kernel::builtinTunnelSetting), "relay.quorvane.app"},
      {"BUILTIN_TUNNEL", "relay.example", text(kernel::builtinTunnelSetting), "relay.example"},
      {"TUNNEL_TOKEN_SERVER_URL", std::nullopt, text(kernel::tunnelTokenServerUrlSetting), "https://quorvane.app"},
      {"TUNNEL_TOKEN_SERVER_URL", "https://t.example", text(kernel::tunnelTokenServerUrlSetting), "https://t.example"},
      {"TUNNEL_RECONNECT_TIMEOUT", std::nullopt, seconds, "180"},
      {"TUNNEL_RECONNECT_TIMEOUT", " 30 ", seconds, "30"},
      {"TUNNEL_RECONNECT_TIMEOUT", "0", seconds, "180"},
      {"TUNNEL_RECONNECT_TIMEOUT", "-5", seconds, "180"},
      {"TUNNEL_RECONNECT_TIMEOUT", "soon", seconds, "180"},
      {"WEBRTC_CLI_CONNECTION_TIMEOUT", std::nullopt, number(kernel::webrtcCliConnectionTimeoutSetting), "absent"},
      {"WEBRTC_CLI_CONNECTION_TIMEOUT", "0", number(kernel::webrtcCliConnectionTimeoutSetting), "0"},
      {"WEBRTC_CLI_CONNECTION_TIMEOUT", "+15", number(kernel::webrtcCliConnectionTimeoutSetting), "15"},
      {"WEBRTC_CLI_CONNECTION_TIMEOUT", "-1", number(kernel::webrtcCliConnectionTimeoutSetting), "absent"},
      {"WEBRTC_CLI_CONNECTION_TIMEOUT", "1.5", number(kernel::webrtcCliConnectionTimeoutSetting), "absent"},
      {"WEBRTC_CLI_STALL_AFTER_BYTES", "100", number(kernel::webrtcCliStallAfterBytesSetting), "100"},
      {"WEBRTC_CLI_STALL_AFTER_BYTES", "-1", number(kernel::webrtcCliStallAfterBytesSetting), "absent"},
      {"WEBRTC_SENDER_MAX_PENDING_OFFERS", "3", number(kernel::webrtcSenderMaxPendingOffersSetting), "3"},
      {"WEBRTC_SENDER_MAX_PENDING_OFFERS", "0", number(kernel::webrtcSenderMaxPendingOffersSetting), "absent"},
      {"NO_COLOR", std::nullopt, [] { return std::string(kernel::noColorSetting() ? "on" : "off"); }, "off"},
      {"NO_COLOR", "", [] { return std::string(kernel::noColorSetting() ? "on" : "off"); }, "on"},
  };
  for (const auto& c : cases) {
    // No settings file is written in this test, so an unset variable leads straight to the
    // built-in default.
    ScopedEnv env(c.name, c.value);
    EXPECT_EQ(c.read(), c.expected) << c.name << "=" << c.value.value_or("(unset)");
  }
}

TEST_F(SettingsFileTest, TheLocaleIsTheFirstOfItsVariablesThatIsSetEvenWhenEmpty) {
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  EXPECT_EQ(kernel::localeSetting(), "de_DE.UTF-8");
  // Sets LC_ALL again inside the outer guard. Being set is enough to decide, so the answer is the
  // empty text and not LANG's value.
  ScopedEnv emptyAll("LC_ALL", "");
  EXPECT_EQ(kernel::localeSetting(), "");
}

TEST_F(SettingsFileTest, WhatLocatesTheFileIsReadFromTheProcessEnvironmentAlone) {
  test::writeFile(root_ / "store" / "settings", "PATH=/from/file\nHOME=/from/file\nDISPLAY=:7\n");
  ScopedEnv path("PATH", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  // Two readers of the same variable disagree on purpose: with PATH unset, the program search path
  // skips the file and uses its built-in list, while pathSetting takes the file's value. HOME is
  // set by the fixture, so the file's entry for it must not show, whereas DISPLAY may come from
  // the file.
  EXPECT_EQ(kernel::programSearchPathSetting(), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(kernel::pathSetting(), "/from/file");
  EXPECT_EQ(kernel::homeSetting(), (root_ / "home").string());
  EXPECT_EQ(kernel::displaySetting(), ":7");
}

}  // namespace
}  // namespace qvn
