/*
 * Tests the process-wide settings object and the helpers around it: addon detection, account
 * features with their fallback, version checks, program lookup, chunk size, secrets, the JSON
 * result file and the clipboard. Addon tests register modules first, then construct the settings,
 * then query them. External programs are replaced by small shell scripts placed on PATH, and
 * messages are checked by capturing the output streams. Since much of the state lives in
 * singletons, the fixture clears it before and after each test; the chunk size cannot be cleared
 * that way and is tested in child processes.
 */
#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bases/kernel/AddonsManager.hpp"
#include "bases/kernel/Clipboard.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/kernel/EventService.hpp"
#include "bases/kernel/JSONWriter.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/QVNEvent.hpp"
#include "bases/kernel/Secret.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/kernel/Version.hpp"
#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using ::testing::HasSubstr;

void writeScript(const fs::path& path, const std::string& body) {
  test::writeFile(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Isolates a test from the caller's home, storage override, addon switch-off and working
// directory, and from singletons left by earlier tests.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest()
      : home_((fs::create_directories(root_ / "home"), "HOME"), (root_ / "home").string()),
        override_("QVN_STORAGE_LOCATION", std::nullopt),
        disable_("DISABLE_ADDONS", std::nullopt),
        cwd_((fs::create_directories(root_ / "work"), root_ / "work")) {
    reset();
  }
  // Registered modules outlive reset(), so they are removed here by walking the whole addon table.
  // A test that registered a name outside that table would leave it behind for the next one.
  ~SettingsTest() override {
    reset();
    for (const auto& addon : kernel::addonTable()) kernel::unregisterAddonModule(addon.name);
  }
  // Also puts the process arguments back to the bare program name, so that a --cli flag set by one
  // test does not decide the mode in another.
  static void reset() {
    kernel::SettingsGetter::destroyForTests();
    kernel::AddonsManager::destroyInstance();
    kernel::StorageLocator::destroyInstance();
    kernel::DummyAccountFeatures::destroyInstance();
    kernel::SettingsGetter::setProcessArguments({"qvn"});
  }
  // A module with nothing but a name is enough to make the matching support query answer true.
  // Call this before SettingsGetter::construct, which is when addons are loaded.
  static void registerModules(const std::vector<std::string>& names) {
    for (const auto& name : names) kernel::registerAddonModule(std::make_shared<kernel::AddonModule>(name));
  }
  // Registers the Features addon with a factory; getFeatureManager calls that factory when the
  // manager is first asked for.
  static void registerFeatures(kernel::FeatureManagerFactory factory) {
    auto module = std::make_shared<kernel::AddonModule>("Features");
    module->createFeatureManager = std::move(factory);
    kernel::registerAddonModule(std::move(module));
  }

  // Declared first so that it is destroyed last, after the working directory inside it has been
  // left and the variables pointing into it have been restored.
  test::TempDir root_;
  ScopedEnv home_;
  ScopedEnv override_;
  ScopedEnv disable_;
  test::ScopedCwd cwd_;
};

TEST_F(SettingsTest, GetInstanceBeforeConstructionFails) {
  try {
    // The fixture has just destroyed any instance, so this has to throw; reaching the next line is
    // the failure.
    kernel::SettingsGetter::getInstance();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "Get SettingsGetter before initialized it.");
  }
}

TEST_F(SettingsTest, ConstructionStoresFieldsRegistersEventsAndLoadsAddons) {
  // Cleared so that a registration left by an earlier test cannot satisfy the last check below.
  kernel::EventService::getInstance().reset();
  registerModules({"Tunnels"});
  auto& settings =
      kernel::SettingsGetter::construct(kernel::ExecutionMode::EXECUTABLE, std::string("/base"), "static", "Linux");
  EXPECT_EQ(&settings, &kernel::SettingsGetter::getInstance());
  // A second construct hands back the existing object and ignores its arguments, so the mode stays
  // EXECUTABLE as the next checks show.
  EXPECT_EQ(&kernel::SettingsGetter::construct(kernel::ExecutionMode::DEVELOPMENT), &settings);
  EXPECT_TRUE(settings.isRunOnExecutable());
  EXPECT_FALSE(settings.isRunOnDevelopment());
  EXPECT_TRUE(settings.isLinux());
  EXPECT_FALSE(settings.isWindows());
  EXPECT_EQ(settings.baseDir(), std::optional<std::string>("/base"));
  EXPECT_TRUE(settings.hasTunnelsSupport());
  EXPECT_FALSE(settings.hasUploadSupport());
  EXPECT_FALSE(settings.hasFeaturesSupport());
  EXPECT_TRUE(kernel::EventService::getInstance().isRegistered(kernel::QVNEvent::cliArgumentsStore.key()));
}

TEST_F(SettingsTest, WithoutAddonsTheFallbacksAnswer) {
  auto& settings = kernel::SettingsGetter::construct();
  EXPECT_TRUE(settings.isCLIMode());
  kernel::AccountFeatures& manager = settings.getFeatureManager();
  // The fallback is one lasting object: references obtained by separate calls are the same.
  EXPECT_EQ(&manager, &settings.getFeatureManager());
  EXPECT_TRUE(manager.isRegisteredUser());
  EXPECT_EQ(manager.user().name(), std::nullopt);
  EXPECT_EQ(manager.user().email(), std::nullopt);
  EXPECT_TRUE(manager.user().serialNumber().has_value());
  const kernel::CompatibilityInfo info = manager.checkCompatibility();
  EXPECT_TRUE(info.compatible);
  // The fallback names the program's own version as both the server's and the minimum, which makes
  // the check compatible and the server not newer.
  EXPECT_EQ(info.serverVersion, kernel::PUBLIC_VERSION);
  EXPECT_EQ(info.minimumVersion, kernel::PUBLIC_VERSION);

  const kernel::VersionCompatibility version = kernel::checkVersionCompatibility();
  EXPECT_TRUE(version.compatible);
  EXPECT_FALSE(version.serverIsNewer);
  // The callback fails the test if it runs, as nothing may be reported when the versions agree.
  EXPECT_TRUE(kernel::validateCompatibleWithServer([](std::string_view) { ADD_FAILURE() << "reported"; }));
}

TEST_F(SettingsTest, CliFlagWinsOverTheGuiAddon) {
  // With a display present, the flag is the one thing left that can turn the mode to the command
  // line.
  ScopedEnv display("DISPLAY", ":99");
  registerModules({"API", "Features", "Upload", "GUI"});
  auto& settings = kernel::SettingsGetter::construct();
  ASSERT_TRUE(settings.hasGUISupport());
  EXPECT_FALSE(settings.isCLIMode());
  // The arguments change after construction and the answer follows, so the mode is worked out on
  // each call.
  kernel::SettingsGetter::setProcessArguments({"qvn", "share", "--cli", "x"});
  EXPECT_TRUE(settings.isCLIMode());
}

TEST_F(SettingsTest, WithoutADisplayTheGuiAddonLeavesTheCommandLine) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  registerModules({"API", "Features", "Upload", "GUI"});
  auto& settings = kernel::SettingsGetter::construct();
  ASSERT_TRUE(settings.hasGUISupport());
  EXPECT_TRUE(settings.isCLIMode());
  // Either display variable is enough for the GUI. The same settings object changes its answer, so
  // the environment is read again too.
  ScopedEnv onWayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_FALSE(settings.isCLIMode());
}

// Supplies a name and an email, which the fallback user lacks, so a test can tell which manager
// answered.
class FixedUser : public kernel::User {
 public:
  std::optional<std::string> serialNumber() const override { return "SN-1"; }
  std::optional<std::string> name() const override { return "Ada"; }
  std::optional<std::string> email() const override { return "ada@example.org"; }
  bool isRegistered() const override { return true; }
};

// Plays the part of a service that has moved on and no longer accepts this program.
class OldServiceManager : public kernel::AccountFeatures {
 public:
  const kernel::User& user() override { return user_; }
  bool isRegisteredUser() override { return true; }
  // In order: not compatible, server version, minimum version. The first version must be above the
  // program's own for serverIsNewer to be true.
  kernel::CompatibilityInfo checkCompatibility() override { return {false, "9.1.0", "4.0.0"}; }

 private:
  // user() returns a reference to this member, so it is valid only as long as the manager is.
  FixedUser user_;
};

TEST_F(SettingsTest, FeaturesFactoryIsUsedOnceAndCached) {
  registerModules({"API"});
  int calls = 0;
  registerFeatures([&](kernel::SettingsGetter&) {
    // Counts the factory calls; two requests for the manager must still give 1.
    ++calls;
    return std::make_shared<OldServiceManager>();
  });
  auto& settings = kernel::SettingsGetter::construct();
  kernel::AccountFeatures& manager = settings.getFeatureManager();
  EXPECT_EQ(&settings.getFeatureManager(), &manager);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(manager.user().email(), std::optional<std::string>("ada@example.org"));

  const kernel::VersionCompatibility version = kernel::checkVersionCompatibility();
  EXPECT_FALSE(version.compatible);
  EXPECT_TRUE(version.serverIsNewer);
  EXPECT_EQ(version.minimumVersion, "4.0.0");

  // The download page goes to the desktop's opener; a stand-in records the address.
  const fs::path bin = root_ / "bin";
  writeScript(bin / "xdg-open", "echo \"$1\" > '" + (root_ / "opened").string() + "'");
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  std::vector<std::string> reports;
  EXPECT_FALSE(kernel::validateCompatibleWithServer([&](std::string_view line) { reports.emplace_back(line); }));
  EXPECT_EQ(reports,
            std::vector<std::string>{"⚠️ VERSION INCOMPATIBLE: Please update to continue using the service."});
  // The opener may still be running when the check returns, so the test waits for its file, at
  // most 100 times 20 ms, which is 2 seconds.
  for (int i = 0; i < 100 && !fs::exists(root_ / "opened"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(test::readFile(root_ / "opened"), kernel::downloadPageUrl() + "\n");
}

TEST_F(SettingsTest, NullFeatureManagerFallsBackWithAWarning) {
  registerModules({"API"});
  // The factory succeeds but yields an empty pointer, which must be treated like a failed creation
  // and not be dereferenced.
  registerFeatures([](kernel::SettingsGetter&) { return std::shared_ptr<kernel::AccountFeatures>(); });
  auto& settings = kernel::SettingsGetter::construct();
  // The message is a warning, so the level has to let warnings through before stderr is captured.
  kernel::configureGlobalLogLevel(spdlog::level::warn);
  ::testing::internal::CaptureStderr();
  kernel::AccountFeatures& manager = settings.getFeatureManager();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Error creating FeatureManager"));
  EXPECT_EQ(&manager, static_cast<kernel::AccountFeatures*>(&kernel::DummyAccountFeatures::getInstance()));
}

TEST_F(SettingsTest, WhichSearchesThePathAndAddsExeOnPortableWindows) {
  const fs::path bin = root_ / "bin";
  writeScript(bin / "cloudflared", "exit 0");
  writeScript(bin / "cloudflared.exe", "exit 0");
  writeScript(bin / "tool.exe", "exit 0");
  // Has the right name but no execute bit, so the lookup must skip it.
  test::writeFile(bin / "notexec", "");
  // PATH holds this directory alone, which keeps a program installed on the machine from being
  // found instead.
  ScopedEnv path("PATH", bin.string());
  struct Case {
    kernel::ExecutionMode mode;
    std::string os;
    std::string program;
    std::optional<std::string> expected;
  };
  // The suffix is added only for the portable build running on Windows, and only when it is
  // missing: cloudflared becomes cloudflared.exe, but tool.exe does not become tool.exe.exe. Both
  // cloudflared files exist, so the returned path shows which name was tried. An empty name finds
  // nothing, although joining it to the directory would give an existing path.
  const std::vector<Case> cases = {
      {kernel::ExecutionMode::DEVELOPMENT, "Linux", "", std::nullopt},
      {kernel::ExecutionMode::DEVELOPMENT, "Linux", "cloudflared", (bin / "cloudflared").string()},
      {kernel::ExecutionMode::COSMOPOLITAN_LIBC, "Windows", "cloudflared", (bin / "cloudflared.exe").string()},
      {kernel::ExecutionMode::COSMOPOLITAN_LIBC, "Windows", "tool.exe", (bin / "tool.exe").string()},
      {kernel::ExecutionMode::COSMOPOLITAN_LIBC, "Linux", "cloudflared", (bin / "cloudflared").string()},
      {kernel::ExecutionMode::DEVELOPMENT, "Linux", "notexec", std::nullopt},
      {kernel::ExecutionMode::DEVELOPMENT, "Linux", "absent", std::nullopt},
  };
  for (const auto& c : cases) {
    // Needed for each case, because construct would otherwise return the previous object with its
    // old mode and system.
    reset();
    auto& settings = kernel::SettingsGetter::construct(c.mode, std::nullopt, "static", c.os);
    EXPECT_EQ(settings.which(c.program), c.expected) << c.program << " on " << c.os;
  }
}

TEST_F(SettingsTest, RetentionTimesKeepTheirOrder) {
  std::vector<std::string> labels;
  for (const auto& [label, duration] : kernel::retentionTimes()) labels.push_back(label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"3 hours", "6 hours", "12 hours", "24 hours", "72 hours", "1 week", "2 weeks"}));
  // Two weeks are 14 times 24, or 336 hours; this ties the last label to its duration.
  EXPECT_EQ(kernel::retentionTimes().back().second, std::chrono::hours(14 * 24));
  EXPECT_EQ(kernel::supportUrl(), kernel::staticServer() + "/support/");
}

// The chunk size is read once per process, so each value is tried in a fresh one.
TEST(TransferChunkSizeTest, WholeNumbersAreUsedAndAnythingElseStopsStartUp) {
  // The threadsafe style runs the test binary again for each child, so no earlier read of the
  // chunk size is carried over from this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> expected;  // nullopt: refused
  };
  // Surrounding spaces are allowed, as " 1024 " gives 1024. Fractions, zero, negative numbers and
  // words are refused instead of being replaced by the default of 262144.
  const std::vector<Case> cases = {
      {std::nullopt, 262144}, {"65536", 65536},    {" 1024 ", 1024},     {"abc", std::nullopt},
      {"1.5", std::nullopt},  {"0", std::nullopt}, {"-4", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = c.value.value_or("<unset>");
    // Runs in the child only, so the variable is never changed in the parent. The exit codes tell
    // the outcomes apart: 0 for an accepted value, 3 for a refused one, with the text on stderr
    // for the parent to match.
    auto run = [&] {
      ScopedEnv env("TRANSFER_CHUNK_SIZE", c.value);
      try {
        kernel::validateSettingsEnvironment();
        std::fprintf(stderr, "chunk=%zu\n", kernel::transferChunkSize());
        std::exit(0);
      } catch (const kernel::InvalidSettingError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::exit(3);
      }
    };
    if (c.expected) {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "chunk=" + std::to_string(*c.expected)) << label;
    } else {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(3),
                  "TRANSFER_CHUNK_SIZE must be a positive whole number of bytes, got \"" + label + "\"")
          << label;
    }
  }
}

TEST(ServiceSettingsTest, TheEndorsementKeyIsBuiltInUnlessGiven) {
  {
    ScopedEnv env("QVN_ENDORSEMENT_KEY", std::nullopt);
    EXPECT_EQ(kernel::endorsementKeySetting(), kernel::DEFAULT_ENDORSEMENT_KEY);
    EXPECT_EQ(std::string(kernel::DEFAULT_ENDORSEMENT_KEY).size(), 160u);
  }
  {
    // An empty variable counts as unset here, so the built-in key stays in use.
    ScopedEnv env("QVN_ENDORSEMENT_KEY", "");
    EXPECT_EQ(kernel::endorsementKeySetting(), kernel::DEFAULT_ENDORSEMENT_KEY);
  }
  ScopedEnv env("QVN_ENDORSEMENT_KEY", "MHYwEAYHKoZIzj0CAQ==");
  EXPECT_EQ(kernel::endorsementKeySetting(), "MHYwEAYHKoZIzj0CAQ==");
}

TEST_F(SettingsTest, SecretsComeFromTheEnvironmentThenTheSecretFile) {
  const std::string key = "QVN_TEST_SECRET";
  ScopedEnv unset(key, std::nullopt);
  EXPECT_EQ(kernel::getSecret(key), std::nullopt);
  // The file is looked up in the working directory, which the fixture has moved into the temporary
  // tree. The miss above must not be remembered, and the entry that is not a string must not spoil
  // the others.
  test::writeFile(fs::current_path() / ".secret", R"({"QVN_TEST_SECRET": "from-file", "n": 5})");
  EXPECT_EQ(kernel::getSecret(key), std::optional<std::string>("from-file"));
  EXPECT_EQ(kernel::getSecret("absent"), std::nullopt);
  {
    ScopedEnv env(key, "from-env");
    EXPECT_EQ(kernel::getSecret(key), std::optional<std::string>("from-env"));
  }
  {
    // Unlike getEnv, where an empty variable decides, getSecret passes over an empty one and goes
    // on to the file.
    ScopedEnv empty(key, "");
    EXPECT_EQ(kernel::getSecret(key), std::optional<std::string>("from-file"));
  }
}

TEST_F(SettingsTest, MalformedSecretFileIsIgnoredWithoutShowingItsContent) {
  kernel::configureGlobalLogLevel(spdlog::level::warn);
  // Three ways to be unusable: an object cut off in the middle, valid JSON that is not an object,
  // and an empty file. All must lead to the same message.
  for (const std::string content : {"{\"QVN_TEST_SECRET\": \"hunter2", "[\"hunter2\"]", ""}) {
    test::writeFile(fs::current_path() / ".secret", content);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kernel::getSecret("QVN_TEST_SECRET"), std::nullopt) << content;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("not a readable JSON object"));
    // A parser's error text can quote its input, so the log is checked for the secret as well as
    // for the message.
    EXPECT_THAT(err, ::testing::Not(HasSubstr("hunter2")));
  }
}

TEST_F(SettingsTest, JSONResultFileHasItsKeysInOrderAndEscapesNonAscii) {
  kernel::SettingsGetter::construct();
  const fs::path out = root_ / "result.json";
  // The last field is the upload flag: false gives the mode "p2p", and setting it further down
  // gives "server".
  kernel::JSONResultArguments args{out.string(), "/data/café.txt", false};
  // Returns a function that does the writing when it is called. No tunnel type is passed, which
  // must appear as "default" in the file.
  auto writer = kernel::getJSONWriter(args, 1234, "https://relay.test/AbCd1234", std::nullopt, true);
  ASSERT_TRUE(writer);
  ::testing::internal::CaptureStdout();
  writer();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Sharing information saved to " + out.string() + "\n");
  const std::string text = test::readFile(out);
  EXPECT_THAT(text, HasSubstr("caf\\u00e9"));
  // The ordered variant keeps the keys as they stand in the text. The plain nlohmann::json type
  // sorts them by name and would hide a wrong order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file", "file_size", "upload_mode", "tunnel_type", "link", "e2ee", "user"}));
  EXPECT_EQ(parsed["file_size"], 1234);
  EXPECT_EQ(parsed["upload_mode"], "p2p");
  EXPECT_EQ(parsed["tunnel_type"], "default");
  EXPECT_EQ(parsed["e2ee"], true);
  EXPECT_EQ(parsed["user"]["user"], nullptr);
  EXPECT_EQ(parsed["user"]["serial_number"], kernel::DummyUser::PLACEHOLDER_SERIAL_NUMBER);
  // The layout is checked on the raw text, since parsing loses the two-space indent.
  EXPECT_THAT(text, HasSubstr("\n  \"file_size\": 1234,"));

  args.upload = true;
  EXPECT_EQ(kernel::buildJSONResult(args, 1, "l", std::string("cloudflare"), false)["upload_mode"], "server");
  // Without an output path there is nothing to write, and the caller gets an empty function that
  // it has to test before calling.
  EXPECT_FALSE(kernel::getJSONWriter(kernel::JSONResultArguments{std::nullopt, "x", false}, 1, "l"));
}

TEST_F(SettingsTest, UnwritableJSONResultFileIsReportedAndTheShareGoesOn) {
  kernel::SettingsGetter::construct();
  // Cleared so that a value from the caller's environment cannot affect how the error is handled.
  ScopedEnv raise("RAISE_EXCEPTION", std::nullopt);
  // The parent directory does not exist, so opening the file must fail. The writer reports that
  // twice, in the log and to the user, and does not throw.
  const std::string path = (root_ / "missing-dir" / "r.json").string();
  auto writer = kernel::getJSONWriter(kernel::JSONResultArguments{path, "x", false}, 1, "l");
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(writer());
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("Failed to write JSON file: cannot open " + path));
  EXPECT_THAT(out, HasSubstr("Oops, something went wrong: cannot open " + path));
  EXPECT_THAT(out, HasSubstr("If you still get the same problem, please contact us at "));
}

// The file carries the link, which is all anyone needs to download the share.
TEST_F(SettingsTest, JSONResultFileIsReadableByItsOwnerOnly) {
  kernel::SettingsGetter::construct();
  // Under a mask of 022 a file created in the usual way ends up as 0644, so 0600 can only come
  // from the writer. The mask belongs to the whole process and is put back at the end.
  const mode_t oldMask = ::umask(022);
  const fs::path fresh = root_ / "fresh.json";
  const fs::path existing = root_ / "existing.json";
  test::writeFile(existing, "old");
  // The mode given when opening a file applies only if it is created, so an existing file open to
  // others shows whether the writer tightens it as well.
  fs::permissions(existing, fs::perms(0644));
  for (const fs::path& path : {fresh, existing}) {
    ::testing::internal::CaptureStdout();
    kernel::getJSONWriter(kernel::JSONResultArguments{path.string(), "x", false}, 1, "https://relay.test/AbCd1234")();
    ::testing::internal::GetCapturedStdout();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask strips the file type bits that stat returns together with the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    EXPECT_THAT(test::readFile(path), HasSubstr("AbCd1234")) << path;
  }
  ::umask(oldMask);
}

TEST_F(SettingsTest, ClipboardUsesTheAvailableToolAndOnlyLogsFailures) {
  const fs::path bin = root_ / "bin";
  const fs::path copied = root_ / "copied";
  // Like the real tool: the copying one keeps running to serve the text, "-o" prints what it serves.
  writeScript(bin / "xclip", "case \"$*\" in *-o*) cat '" + copied.string() + "' ;; *) cat > '" + copied.string() +
                                 "'; exec sleep 60 ;; esac");
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv display("DISPLAY", ":99");
  {
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    ::testing::internal::CaptureStdout();
    kernel::copy2Clipboard("https://relay.test/AbCd1234");
    // Empty text must do nothing: the message appears once in the output, and the file still holds
    // the link from the first call.
    kernel::copy2Clipboard("");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The link has been copied to the clipboard.\n");
    EXPECT_EQ(test::readFile(copied), "https://relay.test/AbCd1234");
  }
  fs::create_directories(root_ / "empty");
  struct Case {
    const char* name;
    std::string xclip;  // the stand-in's script; empty: no xclip at all
    std::optional<std::string> display;
  };
  // Each case breaks one thing. In the last one the tool itself would keep running, so the error
  // has to come from the missing display.
  const std::vector<Case> cases = {
      {"a tool that fails", "exit 1", ":99"},
      // It took the text and went away: nothing serves the selection, so nothing was copied.
      {"a tool that leaves at once", "case \"$*\" in *-o*) ;; *) cat > /dev/null ;; esac", ":99"},
      {"no tool", "", ":99"},
      {"no display", "exec sleep 60", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path dir = c.xclip.empty() ? root_ / "empty" : bin;
    if (!c.xclip.empty()) writeScript(bin / "xclip", c.xclip);
    // Without a tool, PATH is just an empty directory, so an installed xclip cannot step in. The
    // scripts need the system directories for cat and sleep.
    ScopedEnv path("PATH", c.xclip.empty() ? dir.string() : dir.string() + ":/usr/bin:/bin");
    ScopedEnv caseDisplay("DISPLAY", c.display);
    kernel::configureGlobalLogLevel(spdlog::level::warn);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    kernel::copy2Clipboard("link");
    // Nothing may be printed on stdout, or the user would be told that the link was copied when it
    // was not.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Clipboard error: ")) << c.name;
  }
}

}  // namespace
}  // namespace qvn
