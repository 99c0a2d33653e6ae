// The window's logic that needs no display: the argument file, the preferences, the form's parser,
// the menus as data, the chooser's Windows rule and the resume offer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "addons/GUI/ArgumentsFile.hpp"
#include "addons/GUI/DefaultFile.hpp"
#include "addons/GUI/FormParser.hpp"
#include "addons/GUI/FormRun.hpp"
#include "addons/GUI/GUIPreferences.hpp"
#include "addons/GUI/MenuModel.hpp"
#include "addons/GUI/PickRules.hpp"
#include "addons/GUI/ResumeAvailability.hpp"
#include "addons/GUI/ShellWords.hpp"
#include "bases/kernel/AddonsManager.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/reader/SourceReader.hpp"
#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using addons::gui::convertFileToArgv;
using test::ScopedEnv;
using test::writeFile;
using ::testing::HasSubstr;

// Gives each test its own temporary root holding a storage directory and an empty executable in
// bin. The executable has to exist on disk, as the lookups under test start from its directory.
// Nothing here opens a window; the tests call the logic directly.
class GUIFormTest : public ::testing::Test {
 protected:
  // By the time the body runs, the member initialisers have pointed the storage variable at the
  // temporary root. reset() then drops singletons an earlier test may have left, and only after
  // that are the settings built. With construct() before reset(), the test would start without the
  // settings it has just made.
  GUIFormTest()
      : store_("QVN_STORAGE_LOCATION", (root_ / "store").string()), exeDir_(root_ / "bin"), exe_(exeDir_ / "qvn") {
    fs::create_directories(root_ / "store");
    writeFile(exe_, "");
    reset();
    kernel::SettingsGetter::construct();
  }
  ~GUIFormTest() override { reset(); }
  // Runs at both ends of a test. The first call removes what came from outside the fixture, the
  // second what was made while the storage variable pointed at the temporary root, so that neither
  // is carried into another test.
  static void reset() {
    kernel::SettingsGetter::destroyForTests();
    kernel::AddonsManager::destroyInstance();
    kernel::StorageLocator::destroyInstance();
  }
  // Writes below the root and returns the full path. The default content is a single byte, for
  // tests that need a file to exist but do not care what is in it.
  fs::path file(const std::string& name, const std::string& content = "x") const {
    writeFile(root_ / name, content);
    return root_ / name;
  }

  // Has to stay the first member: members are initialised in declaration order, and both store_
  // and exeDir_ are computed from it, as exe_ is from exeDir_. Destruction runs the other way, so
  // the root goes last, after the environment variable has been released.
  test::TempDir root_;
  ScopedEnv store_;
  fs::path exeDir_;
  fs::path exe_;
};

TEST(DesktopSearchPathTest, AppendsTheSystemDirectoriesOnlyWhereMissing) {
  // Entries have to be compared whole. "/usr/bin/x:/usr/binx" contains the text "/usr/bin" twice
  // but not as an entry, so both directories are appended. Present entries keep their order, and
  // an empty path gets no leading colon, which a shell would read as the current directory.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/usr/bin:/usr/local/bin"},
      {"/opt/bin", "/opt/bin:/usr/bin:/usr/local/bin"},
      {"/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin"},
      {"/usr/bin/x:/usr/binx", "/usr/bin/x:/usr/binx:/usr/bin:/usr/local/bin"},
      {"/usr/bin", "/usr/bin:/usr/local/bin"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(addons::gui::withDesktopSearchPath(given), expected) << given;
}

TEST(ShellWordsTest, SplitsLikeAPosixShell) {
  // Quoted and unquoted pieces that touch form one word: 'it''s' gives its, and a"b c"d gives ab
  // cd. A backslash is kept literally within single quotes but escapes the quote within double
  // ones. An empty pair of quotes still yields one empty word, not an empty list.
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"--max-downloads 3", {"--max-downloads", "3"}},
      {"  --auth-user   'a b'  ", {"--auth-user", "a b"}},
      {R"(--json "out dir/r.json")", {"--json", "out dir/r.json"}},
      {R"(--json out\ dir/r.json)", {"--json", "out dir/r.json"}},
      {R"('it''s' "say \"hi\"" 'back\slash')", {"its", "say \"hi\"", "back\\slash"}},
      {R"(a"b c"d)", {"ab cd"}},
      {"''", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(addons::gui::splitShellWords(c.line), c.words) << c.line;
  // An open quote of either kind and a backslash with nothing after it have to throw. The caller
  // can then drop the line instead of running with half of it.
  for (const std::string bad : {"--json 'open", R"(--json "open)", "trailing\\"})
    EXPECT_THROW(addons::gui::splitShellWords(bad), addons::gui::ShellSyntaxError) << bad;
}

TEST_F(GUIFormTest, ArgumentFileSkipsCommentsAccountLinesAndUnclosedQuotes) {
  writeFile(exeDir_ / "qvn_arguments.txt",
            "# limits\n"
            "\n"
            "--max-downloads 3 'oops\n"
            "   --log-level DEBUG   \n"
            "login --email someone\n"
            "status\n"
            "--auth-user \"a b\"\n");
  // The level is lowered to debug for the one call whose messages are captured, so that low-level
  // messages reach stderr too, and is put back to warn for the tests that follow.
  kernel::configureGlobalLogLevel(spdlog::level::debug);
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> argv = convertFileToArgv(exeDir_ / "qvn_arguments.txt");
  const std::string log = ::testing::internal::GetCapturedStderr();
  kernel::configureGlobalLogLevel(spdlog::level::warn);
  // A line with a syntax error is dropped whole: "--max-downloads 3" stands before the open quote,
  // yet neither word arrives. The lines login and status go as well, with their arguments, and the
  // remaining words follow a leading "share" in the order of the file.
  EXPECT_EQ(argv, (std::vector<std::string>{"share", "--log-level", "DEBUG", "--auth-user", "a b"}));
  // The number counts physical lines, with the comment and the blank line included, so the broken
  // line is reported as 3 and can be found in an editor.
  EXPECT_THAT(log, HasSubstr("Invalid syntax in qvn_arguments.txt line 3: --max-downloads 3 'oops - "));
  EXPECT_THAT(log, HasSubstr("Skipping non-share command in GUI mode: login"));
  EXPECT_THAT(log, HasSubstr("Skipping non-share command in GUI mode: status"));
  // A missing file is no error; the result is the bare command.
  EXPECT_EQ(convertFileToArgv(root_ / "absent.txt"), std::vector<std::string>{"share"});
}

TEST_F(GUIFormTest, ArgumentFileBesideTheExecutableWinsOverTheStorageOne) {
  EXPECT_EQ(addons::gui::findArgumentsFile(exe_), std::nullopt);
  writeFile(root_ / "store" / "qvn_arguments.txt", "--max-downloads 4\n");
  EXPECT_EQ(addons::gui::findArgumentsFile(exe_), root_ / "store" / "qvn_arguments.txt");
  writeFile(exeDir_ / "qvn_arguments.txt", "--max-downloads 5\n");
  EXPECT_EQ(addons::gui::findArgumentsFile(exe_), exeDir_ / "qvn_arguments.txt");
  // Both files are present by now, with limits 4 and 5. The form leaves its limit at the default,
  // so the 5 can only come from the file beside the executable, which shows that the parser uses
  // the same lookup.
  kernel::ParsedArguments form;
  form.file = file("a.txt").string();
  EXPECT_EQ(addons::gui::parseAdvancedArguments(form, exe_).maxDownloads, 5);
}

TEST_F(GUIFormTest, EarlyArgumentsAreTheFilesGlobalOptions) {
  EXPECT_EQ(addons::gui::parseEarlyArguments(exe_), std::nullopt);
  writeFile(exeDir_ / "qvn_arguments.txt", "# nothing yet\n");
  // A file with nothing but comments counts like no file at all, so callers have a single empty
  // case to handle.
  EXPECT_EQ(addons::gui::parseEarlyArguments(exe_), std::nullopt);
  writeFile(exeDir_ / "qvn_arguments.txt", "--max-downloads 3\n--log-level DEBUG\n");
  const auto early = addons::gui::parseEarlyArguments(exe_);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->logLevel, std::optional<std::string>("DEBUG"));
  // Only the global option is taken out. The other words stay unparsed and in order, without the
  // leading "share" that convertFileToArgv adds.
  EXPECT_EQ(early->rest, (std::vector<std::string>{"--max-downloads", "3"}));
}

// The argument file over the form over the command-line defaults, for values not null, false or zero.
TEST_F(GUIFormTest, ArgumentFileOverFormOverDefaults) {
  // Both paths are real files, because a path from the argument file replaces the form's only if
  // it exists. The case with gone.txt shows the other side: the form's path stays.
  const std::string formPath = file("form.txt").string();
  const std::string filePath = file("from-file.txt").string();
  struct Case {
    std::string name;
    std::string argumentFile;  // empty: no file
    std::optional<std::string> formUpload;
    std::function<void(const kernel::ParsedArguments&)> expect;
  } cases[] = {
      {"no file: form and defaults", "", std::nullopt,
       [&](const auto& a) {
         EXPECT_EQ(a.file, formPath);
         EXPECT_EQ(a.maxDownloads, 0);
         EXPECT_EQ(a.authUser, "qvn");
         EXPECT_FALSE(a.upload);
       }},
      {"a limit applies", "--max-downloads 2\n", std::nullopt, [&](const auto& a) { EXPECT_EQ(a.maxDownloads, 2); }},
      {"zero leaves the default", "--max-downloads 0\n", std::nullopt,
       [&](const auto& a) { EXPECT_EQ(a.maxDownloads, 0); }},
      {"an existing path replaces the form's", "'" + filePath + "'\n", std::nullopt,
       [&](const auto& a) { EXPECT_EQ(a.file, filePath); }},
      {"a missing path keeps the form's", (root_ / "gone.txt").string() + "\n", std::nullopt,
       [&](const auto& a) { EXPECT_EQ(a.file, formPath); }},
      {"the form's retention stays without one in the file", "--e2ee\n", std::string("1 week"),
       [&](const auto& a) {
         EXPECT_EQ(a.upload, std::optional<std::string>("1 week"));
         EXPECT_TRUE(a.e2ee);
       }},
      {"the file's retention wins", "--upload '24 hours'\n", std::string("1 week"),
       [&](const auto& a) { EXPECT_EQ(a.upload, std::optional<std::string>("24 hours")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file of the one before; otherwise a case with an empty
    // argumentFile would run with the previous options. Removing an absent file is no error, which
    // the first pass relies on.
    fs::remove(exeDir_ / "qvn_arguments.txt");
    if (!c.argumentFile.empty()) writeFile(exeDir_ / "qvn_arguments.txt", c.argumentFile);
    kernel::ParsedArguments form;
    form.command = "share";
    form.file = formPath;
    form.upload = c.formUpload;
    c.expect(addons::gui::parseAdvancedArguments(form, exe_));
  }
  // A bad option has to surface as ParseError. It is not skipped with a log message as an unclosed
  // quote is.
  writeFile(exeDir_ / "qvn_arguments.txt", "--no-such-option\n");
  kernel::ParsedArguments form;
  form.file = formPath;
  EXPECT_THROW(addons::gui::parseAdvancedArguments(form, exe_), kernel::ParseError);
}

TEST_F(GUIFormTest, MergeTakesOnlyWhatIsSet) {
  kernel::ParsedArguments base;
  base.maxDownloads = 5;
  base.timeout = 60;
  base.e2ee = true;
  base.json = "base.json";
  base.port = 4000;
  base.extras["preferredTunnel"] = "bore";
  kernel::ParsedArguments over;  // zero, false and null everywhere
  // An empty string counts as unset too, so the base's user name survives the merge just as its
  // limit of 5 does against 0.
  over.authUser = "";
  const kernel::ParsedArguments kept = addons::gui::mergeNamespaces(base, over);
  EXPECT_EQ(kept.maxDownloads, 5);
  EXPECT_EQ(kept.timeout, 60);
  EXPECT_TRUE(kept.e2ee);
  EXPECT_EQ(kept.json, std::optional<std::string>("base.json"));
  EXPECT_EQ(kept.port, std::optional<int>(4000));
  EXPECT_EQ(kept.authUser, base.authUser);
  // Only these four values are set, so they alone may change the result. The extras are merged key
  // by key: preferredTunnel is replaced, while alias, which the base lacks, is added.
  over.maxDownloads = 1;
  over.port = 5000;
  over.extras["preferredTunnel"] = "ngrok";
  over.extras["alias"] = "mine";
  const kernel::ParsedArguments taken = addons::gui::mergeNamespaces(base, over);
  EXPECT_EQ(taken.maxDownloads, 1);
  EXPECT_EQ(taken.port, std::optional<int>(5000));
  EXPECT_EQ(taken.extra("preferredTunnel"), std::optional<std::string>("ngrok"));
  EXPECT_EQ(taken.extra("alias"), std::optional<std::string>("mine"));
}

TEST_F(GUIFormTest, PreferencesOverlayTheDefaultsAndAreWrittenWhole) {
  const fs::path path = root_ / "prefs.json";
  EXPECT_FALSE(addons::gui::loadGUIPreferences(path).e2eeEnabled);
  // Broken JSON is treated like the absent file above: the defaults apply and nothing is thrown,
  // so a damaged file cannot keep the window from starting.
  writeFile(path, "{not json");
  EXPECT_FALSE(addons::gui::loadGUIPreferences(path).e2eeEnabled);
  // windowNote is a key the struct offers no visible field for. It has to survive loading and
  // saving, or a save would delete settings written by someone else.
  writeFile(path, R"({"e2eeEnabled": true, "windowNote": "kept"})");
  addons::gui::GUIPreferences preferences = addons::gui::loadGUIPreferences(path);
  EXPECT_TRUE(preferences.e2eeEnabled);
  preferences.e2eeEnabled = false;
  addons::gui::saveGUIPreferences(preferences, path);
  // Compares the exact text: two spaces of indent and a final newline. The changed flag and the
  // carried key both have to be there.
  EXPECT_EQ(test::readFile(path), "{\n  \"e2eeEnabled\": false,\n  \"windowNote\": \"kept\"\n}\n");
  // Without a path, the storage directory's file.
  preferences.e2eeEnabled = true;
  addons::gui::saveGUIPreferences(preferences);
  EXPECT_TRUE(addons::gui::loadGUIPreferences(root_ / "store" / "gui_preferences.json").e2eeEnabled);
}

TEST_F(GUIFormTest, StoredEncryptionChoiceEncryptsEveryRun) {
  kernel::ParsedArguments form;
  form.command = "share";
  form.file = file("a.txt").string();
  std::vector<bool> encrypted;
  addons::gui::FormRunHooks hooks;
  hooks.showError = [](const std::string& message) { ADD_FAILURE() << message; };
  hooks.askResume = [](const fs::path&, const addons::gui::ResumeInfo&) { return false; };
  // Takes the place of the real share and records only the flag it would have run with. The form
  // never sets e2ee itself, so a true value has to come from the stored preference.
  hooks.share = [&](kernel::ParsedArguments& args) {
    encrypted.push_back(args.e2ee);
    return 0;
  };
  EXPECT_EQ(addons::gui::runFormProcedure(form, exe_, hooks), 0);
  writeFile(root_ / "store" / "gui_preferences.json", R"({"e2eeEnabled": true})");
  EXPECT_EQ(addons::gui::runFormProcedure(form, exe_, hooks), 0);
  // The repeated run shows that the stored choice is not used up by the first one. The expected
  // list is false before the preferences exist, then true twice.
  EXPECT_EQ(addons::gui::runFormProcedure(form, exe_, hooks), 0);
  EXPECT_EQ(encrypted, (std::vector<bool>{false, true, true}));
}

// The executable itself does not count. One other file is a clear guess, while two are ambiguous
// and give nothing, just like none.
TEST_F(GUIFormTest, DefaultFileOnlyBesideExactlyOneOtherFile) {
  EXPECT_EQ(addons::gui::guessDefaultFile(exe_), std::nullopt);  // alone
  writeFile(exeDir_ / "movie.mp4", "m");
  EXPECT_EQ(addons::gui::guessDefaultFile(exe_), exeDir_ / "movie.mp4");
  writeFile(exeDir_ / "notes.txt", "n");
  EXPECT_EQ(addons::gui::guessDefaultFile(exe_), std::nullopt);
  fs::remove(exeDir_ / "movie.mp4");
  fs::remove(exeDir_ / "notes.txt");
  // A single neighbour that is a directory is not offered either; the guess is limited to files.
  fs::create_directories(exeDir_ / "folder");
  EXPECT_EQ(addons::gui::guessDefaultFile(exe_), std::nullopt);
}

TEST_F(GUIFormTest, FormParserGivesTheShareValues) {
  addons::gui::FormParser form(addons::gui::FORM_DESCRIPTION);
  addons::gui::configureGUIParser(form, std::string("/preset"));
  // The indexes below depend on the order in which configureGUIParser adds the options: the path
  // first, then one of the upload mode group, then the retention with its choices.
  ASSERT_EQ(form.options().size(), 3u);
  EXPECT_EQ(form.spec(form.options()[0]).initial, std::optional<std::string>("/preset"));
  EXPECT_EQ(form.spec(form.options()[2]).choices.front(), "3 hours");
  EXPECT_EQ(form.spec(form.options()[1]).group, "Upload mode");
  // The list holds arguments only, with no program name in front. Without an upload the retention
  // stays empty, which is how a direct share is told from an upload.
  kernel::ParsedArguments direct = form.parse({"/tmp/a", "--no-upload"});
  EXPECT_EQ(direct.file, std::optional<std::string>("/tmp/a"));
  EXPECT_FALSE(direct.upload);
  kernel::ParsedArguments upload = form.parse({"/tmp/b", "-t", "1 week"});
  EXPECT_EQ(upload.file, std::optional<std::string>("/tmp/b"));
  EXPECT_EQ(upload.upload, std::optional<std::string>("1 week"));
  // "forever" is not among the choices. The test asks only that it is refused, not with which
  // exception type.
  EXPECT_ANY_THROW(form.parse({"/tmp/b", "-t", "forever"}));
}

TEST(MenuModelTest, MenusFollowAccountVersionAndPreference) {
  addons::gui::MenuInputs inputs;
  inputs.baseAddress = "https://service.test";
  inputs.downloadPage = "https://service.test/download";
  std::vector<addons::gui::Menu> menus = addons::gui::createMenu(inputs);
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_THAT(menus[0].title, HasSubstr("not activated"));
  ASSERT_EQ(menus[0].items.size(), 2u);
  EXPECT_EQ(menus[0].items[0].url, "https://service.test/user/settings");
  EXPECT_EQ(menus[0].items[1].kind, addons::gui::MenuItemKind::Callback);
  EXPECT_EQ(menus[1].items[0].kind, addons::gui::MenuItemKind::CheckMenu);
  EXPECT_FALSE(menus[1].items[0].checked);
  // The version in this title is not set through the inputs here, so the literal has to be changed
  // together with the version that createMenu prints.
  EXPECT_EQ(menus[2].title, "Help (v3.7.0)");
  EXPECT_EQ(menus[2].items[2].url, "https://service.test/static/TermsOfUsage.html");

  inputs.accountEmail = "ada@example.org";
  inputs.e2eeEnabled = true;
  inputs.serverIsNewer = true;
  menus = addons::gui::createMenu(inputs);
  // The newer server adds a fourth menu at the end, which moves none of the indexes used above.
  // The known account takes away the activation item, leaving one item in the first menu.
  ASSERT_EQ(menus.size(), 4u);
  EXPECT_THAT(menus[0].title, HasSubstr("ada@example.org"));
  ASSERT_EQ(menus[0].items.size(), 1u);  // no "Activate This Device"
  EXPECT_TRUE(menus[1].items[0].checked);
  EXPECT_THAT(menus[3].title, HasSubstr("Update available!"));
  EXPECT_EQ(menus[3].items[0].url, "https://service.test/download");
  // serverIsNewer is still true, so the last menu has to report the incompatibility even while an
  // update is on offer.
  inputs.compatible = false;
  EXPECT_THAT(addons::gui::createMenu(inputs)[3].title, HasSubstr("VERSION INCOMPATIBLE!"));
}

TEST(MenuModelTest, OperationsNamedAsTextAreLookedUp) {
  int calls = 0;
  addons::gui::registerMenuOperation("test:count",
                                     [&](addons::gui::MenuBarView&, const addons::gui::MenuItem&, bool) { ++calls; });
  const auto named = addons::gui::resolveMenuOperation(std::string("test:count"));
  ASSERT_TRUE(named);
  // An unknown name gives an empty operation instead of throwing, and so does an operation that
  // was empty to begin with. Callers have to test the result before calling it.
  EXPECT_FALSE(addons::gui::resolveMenuOperation(std::string("test:absent")));
  EXPECT_FALSE(addons::gui::resolveMenuOperation(addons::gui::MenuOperation{}));
}

TEST_F(GUIFormTest, WindowsPickRule) {
  fs::create_directories(root_ / "folder");
  const fs::path picked = file("folder/picked.txt");
  const std::string preset = addons::gui::SELECT_FOLDER_NAME;
  // A returned path that does not exist stands for its parent directory: folder/not-there becomes
  // folder, whatever the last part is called. Existing paths are kept but normalised. Paths
  // compare element by element, so a remaining "." would make the last case differ from picked.
  struct Case {
    fs::path returned;
    fs::path expected;
  } cases[] = {
      {root_ / "folder" / preset, root_ / "folder"},
      {root_ / "folder" / "\xF0\x9F\x93\x81select folder", root_ / "folder"},
      {root_ / "folder" / "not-there", root_ / "folder"},
      {root_ / "folder", root_ / "folder"},
      {root_ / "folder" / "." / "picked.txt", picked},
  };
  for (const Case& c : cases) EXPECT_EQ(addons::gui::resolveWindowsPick(c.returned), c.expected) << c.returned;
}

class ResumeOfferTest : public GUIFormTest {
 protected:
  // Builds a saved upload state that matches the source as it is at the moment of the call, since
  // size and hash are read from the file. Call it before changing the source to get an outdated
  // state. Both values are dereferenced, so the source has to be one whose reader supplies them.
  nlohmann::json state(const fs::path& source, const std::string& retention, double created) {
    const auto reader = reader::build(source.string());
    return {{"uid", "abcd1234"},
            {"t", retention},
            {"filePath", source.string()},
            {"size", *reader->size()},
            {"mtime", 0.0},
            {"chunkSize", 1048576},
            {"totalChunks", 8},
            {"commitEndpoint", nullptr},
            {"uploadEndpoints", nlohmann::json::array()},
            {"uploadMethod", "PUT"},
            {"serverContext", nullptr},
            {"results", {{"1", {{"ok", true}}}, {"2", {{"ok", true}}}, {"5", {{"ok", true}}}}},
            {"metadataHash", *reader->getMetadataHash()},
            {"created", created}};
  }
  static double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

TEST_F(ResumeOfferTest, OfferedForTheSameRetentionOfAnUnchangedFreshSource) {
  const fs::path source = file("big.bin", std::string(5000, 'b'));
  const fs::path stateFile = addons::gui::resumeStateFile(source);
  EXPECT_EQ(stateFile.parent_path(), root_ / "store" / "resume");
  EXPECT_EQ(stateFile.filename().string().size(), 16u + 5u);
  EXPECT_FALSE(addons::gui::checkResumeAvailability(source, "1 week").canResume);  // no state yet

  writeFile(stateFile, state(source, "1 week", now()).dump(2));
  const addons::gui::ResumeAvailability offer = addons::gui::checkResumeAvailability(source, "1 week");
  ASSERT_TRUE(offer.canResume);
  // The results hold the chunks 1, 2 and 5, so entries are counted rather than the highest number
  // taken: 3 of 8 is 37.5 percent.
  EXPECT_EQ(offer.info->completedChunks, 3);
  EXPECT_EQ(offer.info->totalChunks, 8);
  EXPECT_DOUBLE_EQ(offer.info->progressPercentage, 37.5);
  EXPECT_EQ(offer.info->originalRetention, "1 week");
  EXPECT_FALSE(addons::gui::checkResumeAvailability(source, "3 hours").canResume);
  // A relative spelling of the path is the same source.
  test::ScopedCwd cwd(root_.path());
  // The working directory is now the root, so "big.bin" names the same file. The state is found
  // only if the path is made absolute before the name of the state file is derived from it.
  EXPECT_TRUE(addons::gui::checkResumeAvailability("big.bin", "1 week").canResume);
}

TEST_F(ResumeOfferTest, NoOfferForAStaleChangedOrUnreadableState) {
  const fs::path source = file("big.bin", std::string(5000, 'b'));
  const fs::path stateFile = addons::gui::resumeStateFile(source);
  // Each content differs from an acceptable state in one respect. The old one is 604860 seconds of
  // age, one minute past seven days, so the outcome does not hang on how fast the test runs.
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"made with 6 hours", state(source, "6 hours", now()).dump()},
      {"older than seven days", state(source, "1 week", now() - 7 * 86400.0 - 60).dump()},
      {"not JSON", "{\"uid\": "},
  };
  for (const Case& c : cases) {
    writeFile(stateFile, c.content);
    EXPECT_FALSE(addons::gui::checkResumeAvailability(source, "1 week").canResume) << c.name;
  }
  // The state is good when written, for 5000 bytes. The source then grows to 5001, so the recorded
  // size and hash no longer describe it.
  writeFile(stateFile, state(source, "1 week", now()).dump());
  writeFile(source, std::string(5001, 'b'));
  EXPECT_FALSE(addons::gui::checkResumeAvailability(source, "1 week").canResume) << "changed source";
  // The state file is still there but its source is gone. The check has to answer no instead of
  // letting a file error out.
  fs::remove(source);
  EXPECT_FALSE(addons::gui::checkResumeAvailability(source, "1 week").canResume) << "deleted source";
}

}  // namespace
}  // namespace qvn
