// The upload half of the share flow against a scripted strategy: the error table, refused announcements,
// and the retry loop with its fallback, as processFileSharing runs them with the Upload addon loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/AddonRecord.hpp"
#include "app/Components.hpp"
#include "app/FeatureManager.hpp"
#include "app/ShareFlow.hpp"
#include "app/UploadFlow.hpp"
#include "app/upload/UploadErrors.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/server/DownloadHandler.hpp"
#include "bases/server/Server.hpp"
#include "bases/tunnel/TunnelClient.hpp"
#include "bases/tunnel/TunnelRunner.hpp"
#include "tests/app/LocalTunnel.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Everything the scripted strategies saw, shared by a strategy and its fallbacks.
struct Script {
  // When set, the flow brings up the server first and announces the upload together with the
  // sharing link.
  bool requireServer = false;
  std::vector<nlohmann::json> replies;                    // tell's answers, one per strategy in the chain
  std::function<std::shared_ptr<UploadResult>(int)> run;  // execute for the strategy at that depth
  int chainLength = 1;                                    // how many strategies the fallback chain holds
  std::vector<std::string> told;                          // "<depth>:<uid>:<retention>:<name>"
  std::vector<std::optional<std::string>> links;          // the sharing link each announcement carried
  // The retention of each resume call that reached the strategy at depth 0.
  std::vector<std::string> resumed;
  // The link of each published result, or an empty string if the result had none.
  std::vector<std::string> published;
  // This and e2ee are what the flow handed to the addon's factory, noted there before the strategy
  // is built.
  std::optional<std::string> serialNumber;
  bool e2ee = false;
};

// Keeps nothing of its own but its depth. All it sees goes into the Script it refers to, so the
// record outlives the strategies and the Script must outlive them too.
class ScriptedStrategy : public UploadStrategy {
 public:
  ScriptedStrategy(Script& script, int depth) : script_(script), depth_(depth) {}
  std::string strategyName() const override { return "ScriptedUpload"; }
  bool requireServer() const override { return script_.requireServer; }
  nlohmann::json tell(const std::string& uid, const std::string&, const std::string& retention,
                      const std::optional<std::string>& link, reader::SourceReader& reader,
                      const nlohmann::json&) override {
    // Noted before the answer is chosen, so refused announcements count as well and told.size() is
    // the number of announcements.
    script_.told.push_back(std::to_string(depth_) + ":" + uid + ":" + retention + ":" + reader.contentName());
    script_.links.push_back(link);
    const auto index = static_cast<std::size_t>(depth_);
    // A depth without a scripted reply is accepted. With one reply in the list, depth 0 gets that
    // reply and depth 1 gets success.
    return index < script_.replies.size() ? script_.replies[index] : nlohmann::json{{"success", true}};
  }
  nlohmann::json resume(const std::string& path, const std::string& retention, reader::SourceReader& reader) override {
    // Only the first strategy can resume; a fallback takes the base class's behaviour and leaves
    // no entry in resumed.
    if (depth_ > 0) return UploadStrategy::resume(path, retention, reader);
    script_.resumed.push_back(retention);
    return {{"success", true}};
  }
  std::shared_ptr<UploadResult> execute(const nlohmann::json&, const std::string&, std::optional<int>) override {
    // The script may return a result or throw, and either goes straight to the flow. A test has to
    // set run before sharing, since calling an empty std::function throws.
    return script_.run(depth_);
  }
  void publish(const UploadResult& result) override { script_.published.push_back(result.link.value_or("")); }
  std::unique_ptr<UploadStrategy> createFallbackStrategy() override {
    // With chainLength 2, depth 0 creates depth 1 (1 >= 2 is false), and depth 1 returns null (2
    // >= 2), which ends the chain.
    if (depth_ + 1 >= script_.chainLength) return nullptr;
    return std::make_unique<ScriptedStrategy>(script_, depth_ + 1);
  }

 private:
  Script& script_;
  int depth_;
};

std::shared_ptr<UploadResult> succeeded(const std::string& link) {
  auto result = std::make_shared<UploadResult>();
  result->success = true;
  result->link = link;
  return result;
}

// Sets the message only and leaves success at its default. This is a failure reported by value,
// the kind the flow may retry, unlike an exception from execute.
std::shared_ptr<UploadResult> failed(const std::string& message) {
  auto result = std::make_shared<UploadResult>();
  result->message = message;
  return result;
}

// The addon's factory is registered once for the suite while each test has a Script of its own.
// The factory finds the current one through this pointer, which SetUp sets before a share starts.
Script* activeScript = nullptr;

using test::LocalLayer;

// The download starts the handler layers saw, top first.
struct StartJournal {
  // Entries are added from wherever the server handles a download, so add() takes the lock.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
};
// Shared by the whole program, so a test that checks it has to clear it first.
StartJournal downloadStarts;

// The account addon's layer on the handler: notes the start, then the layers below run.
class FeaturesLayer : public server::HandlerLayer {
 public:
  void startDownload(server::DownloadHandler&, std::uint64_t size, server::HandlerBelow& below) override {
    // Noted before passing the call on, so the entries stand in order from the outer layer to the
    // inner one.
    downloadStarts.add("features");
    // Passing the call on is this layer's duty: without it the layers below would not learn of the
    // start.
    below.startDownload(size);
  }
};

// The account addon's manager as the flow sees it: a registered user, the local tunnel and a
// layer on the download handler.
class LocalFeatureManager : public FeatureManager {
 public:
  const kernel::User& user() override { return user_; }
  bool isRegisteredUser() override { return true; }
  kernel::CompatibilityInfo checkCompatibility() override { return {}; }
  tunnel::TunnelRunnerChain getTunnelRunnerClass(tunnel::TunnelRunnerChain base) override {
    // Adds to the chain it is given instead of replacing it, so layers already in the base stay in
    // force.
    return base.with(std::make_shared<LocalLayer>());
  }
  server::HandlerChain getDownloadHandlerClass(server::HandlerChain base) override {
    return base.with(std::make_shared<FeaturesLayer>());
  }

 private:
  kernel::DummyUser user_;
};

class UploadFlowTest : public ::testing::Test {
 protected:
  // Runs once, as the addon registry belongs to the process. The two environment variables are
  // removed first so that the caller's shell cannot change the results, then come the addons and
  // at last the settings, which must report upload support.
  static void SetUpTestSuite() {
    ::unsetenv("DISABLE_ADDONS");
    ::unsetenv("UPLOAD_NO_RETRY");
    // Stand-ins for the account addons; the Upload addon hands out the scripted strategy.
    registerAddon(AddonRecord("API"));
    AddonRecord features("Features");
    features.createFeatureManager = [](kernel::SettingsGetter&) { return std::make_shared<LocalFeatureManager>(); };
    registerAddon(features);
    AddonRecord upload("Upload");
    upload.createUploadStrategy = [](const std::optional<std::string>& serial, const std::optional<std::string>&,
                                     bool e2ee) {
      activeScript->serialNumber = serial;
      activeScript->e2ee = e2ee;
      // The factory makes only the head of the chain; deeper strategies come from
      // createFallbackStrategy.
      return std::make_unique<ScriptedStrategy>(*activeScript, 0);
    };
    registerAddon(upload);
    kernel::SettingsGetter::construct();
    ASSERT_TRUE(kernel::SettingsGetter::getInstance().hasUploadSupport());
  }

  void SetUp() override {
    // The address stays the same for the whole test, so assigning a new Script{} to the member
    // inside a loop needs no second call here.
    activeScript = &script;
    dir = std::filesystem::temp_directory_path() / ("qvn-upload-flow-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    file = dir / "report.bin";
    std::ofstream(file) << "twelve bytes";
  }
  void TearDown() override {
    ::unsetenv("UPLOAD_NO_RETRY");
    std::filesystem::remove_all(dir);
  }

  // Runs the share flow for an upload; returns (status, printed text: standard output, then error).
  std::pair<int, std::string> share(kernel::ParsedArguments args) {
    args.command = "share";
    args.file = file.string();
    // A default for tests that do not care; a retention set by the test, such as "1 day", is kept.
    if (!args.upload) args.upload = "6 hours";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = processFileSharing(args);
    // Taken in a statement of its own so that standard output surely comes first in the joined
    // text.
    std::string shown = testing::internal::GetCapturedStdout();
    return {status, shown + testing::internal::GetCapturedStderr()};
  }

  Script script;
  std::filesystem::path dir;
  std::filesystem::path file;
};

TEST_F(UploadFlowTest, EachUploadErrorBecomesItsMessageAndStatus) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    int status;
    std::vector<std::string> shown;
    bool prefixed;  // shown after the default "Oops" prefix or the busy-server prefix
  };
  const std::string direct = " only available for direct upload mode (without external tunnels).\n";
  // The percentage is printed as passed, to one decimal, and not worked out from the chunks: 42.04
  // with 3 of 7 shows 42.0%, though 3/7 is about 42.9%.
  const std::vector<Case> cases = {
      {"pause",
       [] { throw PauseUploadError(42.04, 3, 7); },
       0,
       {"Upload paused at 42.0% (3/7 chunks completed)\nUse --resume to continue upload\n"},
       false},
      {"resume not supported",
       [] { throw ResumeNotSupportedError("PullUpload"); },
       1,
       {"Resume is" + direct + "Please restart the upload without --resume to upload the file normally.\n"},
       false},
      {"pause not supported",
       [] { throw PauseNotSupportedError("PullUpload"); },
       1,
       {"Pause functionality is" + direct + "Please restart the upload without --pause to upload the file normally.\n"},
       false},
      {"e2ee not supported",
       [] { throw E2EENotSupportedError("PullUpload"); },
       1,
       {"End-to-end encryption is" + direct +
        "Please restart the upload without --e2ee to upload the file normally.\n"},
       false},
      {"parameter mismatch",
       [] { throw UploadParameterMismatchError("retention", "6 hours", "1 day"); },
       1,
       {"Cannot resume: retention mismatch.\nOriginal upload used \"6 hours\" but \"1 day\" was requested.\n"
        "Please use the same parameters as the original upload.\n"},
       false},
      {"resume validation",
       [] { throw ResumeValidationError("file no longer exists", "/data/a.bin", "Start a new upload instead"); },
       1,
       {"Cannot resume upload for a.bin: file no longer exists\n", "Start a new upload instead"},
       false},
      {"anything else",
       [] { throw std::runtime_error("disk on fire"); },
       1,
       {"Server temporarily cannot process this file: disk on fire\n"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row recorded; without it the count of announcements below would add
    // up over the rows.
    script = Script{};
    script.run = [&c](int) -> std::shared_ptr<UploadResult> {
      c.raise();
      // Not reached, since each row's raise throws; it only satisfies the return type.
      return nullptr;
    };
    const auto [status, shown] = share({});
    EXPECT_EQ(status, c.status);
    // Each text is looked for separately, so the suggestion of the resume validation row may stand
    // anywhere in the output.
    for (const auto& text : c.shown) EXPECT_THAT(shown, HasSubstr(text));
    if (!c.prefixed) {
      EXPECT_THAT(shown, Not(HasSubstr("Oops, something went wrong")));
    }
    EXPECT_TRUE(script.published.empty());
    EXPECT_EQ(script.told.size(), 1u) << "an operational error never falls back";
  }
}

// Follows one push from start to end: the factory's arguments, the announcement, the published
// link and the JSON file must all agree with the arguments given and the scripted result.
TEST_F(UploadFlowTest, SuccessfulPushPublishesAndWritesTheResultFile) {
  script.run = [](int) { return succeeded("https://files.example/abc?until=2025_12_31-23_59"); };
  kernel::ParsedArguments args;
  args.upload = "1 day";
  args.e2ee = true;
  // Lies in the test's directory, so TearDown removes it together with the shared file.
  args.json = (dir / "result.json").string();
  const auto [status, shown] = share(args);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(script.published, std::vector<std::string>{"https://files.example/abc?until=2025_12_31-23_59"});
  ASSERT_EQ(script.told.size(), 1u);
  // The id is made anew for each share, so the pattern asks only that it is not empty and contains
  // no colon, the separator of these entries.
  EXPECT_THAT(script.told[0], ::testing::MatchesRegex("0:[^:]+:1 day:report.bin"));
  EXPECT_EQ(script.serialNumber, std::optional<std::string>("local-user"));
  EXPECT_TRUE(script.e2ee);
  const auto written = nlohmann::json::parse(std::ifstream(dir / "result.json"));
  EXPECT_EQ(written["link"], "https://files.example/abc?until=2025_12_31-23_59");
  EXPECT_EQ(written["upload_mode"], "server");
  EXPECT_EQ(written["tunnel_type"], "default");
  EXPECT_EQ(written["e2ee"], true);
  EXPECT_THAT(shown, Not(HasSubstr("Retrying")));
}

// The first strategy returns a failed result instead of throwing. The flow then asks it for a
// fallback and announces the upload again, and only the second link may be published.
TEST_F(UploadFlowTest, FailedPushRetriesWithTheFallbackUnderAFreshId) {
  script.chainLength = 2;
  script.run = [](int depth) {
    return depth == 0 ? failed("chunk 3 kept failing") : succeeded("https://files.example/x");
  };
  const auto [status, shown] = share({});
  EXPECT_EQ(status, 0);
  ASSERT_EQ(script.told.size(), 2u);
  // Cuts the id out of an entry: in "0:abc:6 hours:report.bin" the next colon after position 2 is
  // at 5, so 5 - 2 = 3 characters give "abc". This relies on a depth of one digit.
  const auto uid = [](const std::string& told) { return told.substr(2, told.find(':', 2) - 2); };
  EXPECT_EQ(script.told[0].substr(0, 2), "0:");
  EXPECT_EQ(script.told[1].substr(0, 2), "1:");
  // The second announcement must not reuse the id of the upload that failed.
  EXPECT_NE(uid(script.told[0]), uid(script.told[1]));
  EXPECT_THAT(shown, HasSubstr("Retrying...\n"));
  EXPECT_EQ(script.published, std::vector<std::string>{"https://files.example/x"});
}

// In the first two rows a fallback exists (chainLength 2) and must be left alone, because of the
// environment variable or because of resuming. In the third there is none to take.
TEST_F(UploadFlowTest, NoRetryWhenAskedOrResumingOrWithoutFallback) {
  struct Case {
    std::string name;
    bool noRetryEnv;
    bool resume;
    int chainLength;
  };
  for (const auto& c : std::vector<Case>{
           {"UPLOAD_NO_RETRY", true, false, 2}, {"resume", false, true, 2}, {"no fallback", false, false, 1}}) {
    SCOPED_TRACE(c.name);
    script = Script{};
    script.chainLength = c.chainLength;
    script.run = [](int) { return failed("chunk 3 kept failing"); };
    // Set for this row only and removed right after the share, so the next row is judged without
    // it.
    if (c.noRetryEnv) ::setenv("UPLOAD_NO_RETRY", "True", 1);
    kernel::ParsedArguments args;
    args.resume = c.resume;
    const auto [status, shown] = share(args);
    ::unsetenv("UPLOAD_NO_RETRY");
    EXPECT_EQ(status, 1);
    EXPECT_THAT(shown, HasSubstr("Oops, something went wrong: chunk 3 kept failing"));
    EXPECT_THAT(shown, Not(HasSubstr("Retrying")));
    // Exactly one contact in each row: a resumed upload goes through resume and is not announced
    // with tell, the others the reverse.
    EXPECT_EQ(script.told.size() + script.resumed.size(), 1u);
    EXPECT_EQ(script.resumed.size(), c.resume ? 1u : 0u);
  }
}

TEST_F(UploadFlowTest, RefusedAnnouncementIsReportedWithoutRunningTheUpload) {
  // One reply for depth 0: the outer braces are the list, the inner ones an object with two
  // members.
  script.replies = {{{"success", false}, {"message", "quota exceeded"}}};
  // If the flow went on in spite of the refusal, this text would take the place of the one
  // expected below.
  script.run = [](int) -> std::shared_ptr<UploadResult> { throw std::logic_error("execute must not run"); };
  const auto [status, shown] = share({});
  EXPECT_EQ(status, 1);
  // Two messages are expected: the reason given in the reply, then the flow's own general failure.
  EXPECT_THAT(shown, HasSubstr("Server temporarily cannot process this file: quota exceeded"));
  EXPECT_THAT(shown, HasSubstr("Oops, something went wrong: Upload failed"));
}

// An interrupt thrown from execute is not treated as an upload error: the status is 0 and the
// busy-server message must not appear.
TEST_F(UploadFlowTest, UserInterruptDuringTheUploadEndsTheShareQuietly) {
  script.run = [](int) -> std::shared_ptr<UploadResult> { throw kernel::UserInterrupt(); };
  const auto [status, shown] = share({});
  EXPECT_EQ(status, 0);
  EXPECT_THAT(shown, HasSubstr("Exiting on user request (Ctrl+C)..."));
  EXPECT_THAT(shown, Not(HasSubstr("Server temporarily")));
}

// The server has to be up before the announcement, since the link goes out with it. When execute
// then reports a failure, the share ends with status 1 instead of going on to serve.
TEST_F(UploadFlowTest, StrategyNeedingTheServerIsAnnouncedWithTheLinkAndFailsWithoutServing) {
  script.requireServer = true;
  script.run = [](int) { return failed("the service could not reach the link"); };
  const auto [status, shown] = share({});
  EXPECT_EQ(status, 1);
  ASSERT_EQ(script.links.size(), 1u);
  ASSERT_TRUE(script.links[0].has_value());
  // The local tunnel puts the link on the loopback address; after the port comes a single path
  // segment.
  EXPECT_THAT(*script.links[0], ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/[^/]+"));
  EXPECT_THAT(shown, HasSubstr("Upload failed: the service could not reach the link\n"));
  EXPECT_THAT(shown, HasSubstr("Oops, something went wrong: the service could not reach the link"));
  // The link is meant for the upload service alone, so the user is not invited to pass it on.
  EXPECT_THAT(shown, Not(HasSubstr("Please share the link below")));
}

TEST_F(UploadFlowTest, StrategyNeedingTheServerServesWithItsHandlerThenPublishes) {
  script.requireServer = true;
  bool handlerUsed = false;
  downloadStarts.entries.clear();
  // Created outside the script so that the layer can be attached to it when execute runs.
  // Everything the lambda refers to lives until share() has returned.
  std::shared_ptr<UploadResult> result = succeeded("https://files.example/pulled?until=2025_01_02-03_04");
  script.run = [&](int) {
    class UsedLayer : public server::HandlerLayer {
     public:
      explicit UsedLayer(bool& used) : used_(used) {}
      // Being asked for its routes is the proof that the server took this layer into its handler.
      void setupRoutes(server::DownloadHandler&) override { used_ = true; }
      void startDownload(server::DownloadHandler&, std::uint64_t size, server::HandlerBelow& below) override {
        downloadStarts.add("upload");
        below.startDownload(size);
      }

     private:
      bool& used_;
    };
    // The result carries the strategy's own handler layer back to the flow, which serves with it.
    result->requestHandler = std::make_shared<UsedLayer>(handlerUsed);
    // The service fetches the file through the link while the server runs.
    return result;
  };
  kernel::ParsedArguments args;
  args.timeout = 2;
  args.forceRelay = true;
  // Plays the part of the upload service. It needs its own thread because share() does not return
  // while the server runs.
  std::thread fetch([&] {
    for (int i = 0; i < 40 && script.links.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The announcement comes before execute has returned the handler, so this pause leaves time
    // for serving to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!script.links.empty() && script.links[0]) {
      const std::string command = "curl -s -o /dev/null --max-time 1 '" + *script.links[0] + "'";
      // Zero means that curl ended without an error of its own within its limit of one second.
      // Whether the download reached the handler is shown by the journal below.
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
  });
  const auto [status, shown] = share(args);
  fetch.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(handlerUsed) << "the server used the handler the upload named";
  // The account addon's layer wraps the upload's.
  EXPECT_EQ(downloadStarts.entries, (std::vector<std::string>{"features", "upload"}));
  EXPECT_EQ(script.published, std::vector<std::string>{"https://files.example/pulled?until=2025_01_02-03_04"});
  EXPECT_THAT(shown, Not(HasSubstr("Please share the link below")));
}

// Checks the bare what() texts without the flow. Some differ from what the user is shown: the
// parameter mismatch has another wording here.
TEST(UploadErrorsTest, MessagesCarryTheirFields) {
  // Only the last part of the path appears: "/data/a.bin" becomes "a.bin".
  EXPECT_STREQ(ResumeValidationError("file no longer exists", "/data/a.bin").what(),
               "Cannot resume upload for a.bin: file no longer exists");
  // Without a path the word "file" takes the place of the name.
  EXPECT_STREQ(ResumeValidationError("state expired").what(), "Cannot resume upload for file: state expired");
  EXPECT_STREQ(UploadParameterMismatchError("retention", "6 hours", "1 day").what(),
               "Resume parameter mismatch: retention was '6 hours' but '1 day' was requested");
  EXPECT_STREQ(E2EENotSupportedError().what(), "E2E encryption is not supported for this upload method");
  // Rounding to one decimal turns 99.95 into 100.0, so the text can show 100% while a chunk is
  // still to come.
  EXPECT_STREQ(PauseUploadError(99.95, 1999, 2000).what(), "Upload paused at 100.0% (1999/2000 chunks completed)");
}

}  // namespace
}  // namespace qvn
