/*
 * Exercises the account addon without a network, from size categories, alias encoding and command
 * parsing up to stored logins, version checks and usage reports. The fixture builds a FeatureSetup
 * whose factories hand out fake clients and whose paths point into a temporary folder, and each
 * test gives it to a FeatureManager. Plain requests end in RecordingClient, which appends them to
 * the fixture's sent list and answers from its replies table. A test therefore fills replies
 * before it calls the manager and reads sent afterwards; both are shared by every plain client of
 * that test.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addons/Features/AccountCommands.hpp"
#include "addons/Features/EnhancedUIDGenerator.hpp"
#include "addons/Features/FeatureManager.hpp"
#include "addons/Features/UsageReport.hpp"
#include "addons/auth/CredentialStore.hpp"
#include "app/api/RequestError.hpp"
#include "bases/kernel/EventService.hpp"
#include "bases/kernel/QVNEvent.hpp"
#include "bases/kernel/cli/CLIParser.hpp"
#include "tests/addons/auth/ScriptedService.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using addons::features::FeatureManager;
using addons::features::FeatureSetup;
using addons::features::ReportSettings;
using addons::features::UsageReporter;
using ::testing::HasSubstr;

// One request as a fake client saw it.
struct SentRequest {
  // baseUrl is the address the client was created with, which tells service requests from
  // analytics requests when the endpoints are compared.
  std::string baseUrl, method, endpoint, ns;
  nlohmann::json params, json;
  // Filled only for POST; GET and PUT record an empty string whatever headers they were given.
  std::string userAgent;
};

// A plain client that answers from a table by endpoint and records every request.
class RecordingClient : public APIHandler {
 public:
  // The log and the replies are held by reference, so they must outlive the client. In return, a
  // test can change the replies after the client exists.
  RecordingClient(std::string baseUrl, std::vector<SentRequest>& log, std::map<std::string, nlohmann::json>& replies)
      : baseUrl_(std::move(baseUrl)), log_(log), replies_(replies) {}
  std::string getServerURL() override { return "http://127.0.0.1:1"; }
  nlohmann::json get(const std::string& endpoint, const nlohmann::json& params, const std::string& ns,
                     const RequestOptions&) override {
    // Recorded before the answer is looked up, so a request that ends in an exception still shows
    // in the log.
    log_.push_back({baseUrl_, "GET", endpoint, ns, params, nullptr, ""});
    return reply(endpoint);
  }
  nlohmann::json post(const std::string& endpoint, const nlohmann::json&, const std::optional<nlohmann::json>& json,
                      const std::string& ns, bool, const RequestOptions& options) override {
    // Only the JSON body is kept, and a missing one is stored as null. The unnamed second
    // parameter is dropped.
    log_.push_back({baseUrl_, "POST", endpoint, ns, nullptr, json.value_or(nullptr),
                    options.headers.get("User-Agent").value_or("")});
    return reply(endpoint);
  }
  nlohmann::json put(const std::string& endpoint, const std::string&, const std::string& ns,
                     const RequestOptions&) override {
    log_.push_back({baseUrl_, "PUT", endpoint, ns, nullptr, nullptr, ""});
    return reply(endpoint);
  }

 private:
  nlohmann::json reply(const std::string& endpoint) {
    const auto found = replies_.find(endpoint);
    // An endpoint missing from the table behaves like an unreachable service, so an empty table
    // stands for being offline.
    if (found == replies_.end()) throw RequestConnectionError("no answer for " + endpoint);
    return found->second;
  }
  std::string baseUrl_;
  std::vector<SentRequest>& log_;
  std::map<std::string, nlohmann::json>& replies_;
};

class FeaturesTest : public ::testing::Test {
 protected:
  // Several of the functions set here capture the fixture, so a manager built from this setup must
  // not outlive the test.
  FeatureSetup setup(ReportSettings reports = {}) {
    FeatureSetup s;
    s.storageDir = dir;
    // Stored credentials open only under the identifier they were saved with; the credentials test
    // saves under this same value.
    s.deviceId = "0123456789abcdef0123456789abcdef";
    s.plainClient = [this](const std::string& baseUrl) -> std::unique_ptr<APIHandler> {
      return std::make_unique<RecordingClient>(baseUrl, sent, replies);
    };
    // Requests through the device client reach the dummy handler and never appear in the sent
    // list.
    s.deviceClient = [](const DeviceCredentials&) -> std::unique_ptr<APIHandler> {
      return std::make_unique<DummyAPIHandler>();
    };
    s.reports = std::move(reports);
    // Names the path whether or not the file exists; a test without stored credentials simply has
    // nothing there.
    s.credentialLookup = [this] { return dir / addons::auth::CREDENTIAL_FILE_NAME; };
    s.obtainAuthManager = [](const addons::auth::AuthenticationSetup& a) {
      return std::make_shared<addons::auth::AuthenticationManager>(a);
    };
    return s;
  }

  // The process id keeps test processes running at the same time out of each other's folder. The
  // path is only named here, and the credentials test creates the folder itself.
  fs::path dir = fs::path(::testing::TempDir()) / ("features-" + std::to_string(::getpid()));
  std::vector<SentRequest> sent;
  std::map<std::string, nlohmann::json> replies;
  // Removing a folder that was never created is not an error, so tests that store nothing need no
  // special handling.
  void TearDown() override { fs::remove_all(dir); }
};

TEST(UsageReportTest, SizeCategories) {
  constexpr std::uint64_t MIB = 1024ull * 1024, GIB = 1024 * MIB;
  // Upper limits are inclusive: exactly 1 MiB is still "≤ 1MB", and one byte more moves to the
  // next category. The last row is 2.5 GiB, which takes "> 2GB" rather than "> 1GB".
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "≤ 1MB"},
      {MIB, "≤ 1MB"},
      {MIB + 1, "1MB ~ 100MB"},
      {100 * MIB, "1MB ~ 100MB"},
      {100 * MIB + 1, "100MB ~ 500MB"},
      {500 * MIB + 1, "500MB ~ 1GB"},
      {GIB, "500MB ~ 1GB"},
      {GIB + 1, "> 1GB"},
      {5 * GIB / 2, "> 2GB"},
  };
  for (const auto& [bytes, category] : cases) EXPECT_EQ(addons::features::sizeCategory(bytes), category) << bytes;
}

TEST(AliasTest, TheAliasIsTheLinkIdPercentEncoded) {
  using addons::features::EnhancedUIDGenerator;
  // The slash is encoded too, so an alias stays a single path segment.
  EXPECT_EQ(EnhancedUIDGenerator::encodeAlias("my file/1"), "my%20file%2F1");
  EXPECT_EQ(EnhancedUIDGenerator::encodeAlias("A-z.0_9~"), "A-z.0_9~");
  // Encoding works on bytes, not characters: é is the two UTF-8 bytes C3 and A9, and each gets its
  // own escape.
  EXPECT_EQ(EnhancedUIDGenerator::encodeAlias("é"), "%C3%A9");
  EXPECT_EQ(EnhancedUIDGenerator(std::make_unique<util::UIDGenerator>(), "cool").generate(), "cool");
  // With no alias the wrapped generator supplies the identifier, here eight characters long.
  EXPECT_EQ(EnhancedUIDGenerator(std::make_unique<util::UIDGenerator>(), std::nullopt).generate().size(), 8u);
}

TEST(AccountCommandsTest, TheCommandsAndTheAliasOptionParse) {
  kernel::QVNEvent::registerAll();
  for (const bool gui : {false, true}) {
    // The flag is captured by value and decides the default login mode checked below: web with a
    // GUI, cli without.
    const kernel::Observer commands(
        [gui](const kernel::CommandsRegisterEvent& event) { addons::features::registerAccountCommands(event, gui); });
    const kernel::Observer alias(
        [](const kernel::ParserEvent& event) { addons::features::registerAliasOption(event); });
    kernel::QVNEvent::cliArgumentsCommandsRegister.subscribe(commands);
    kernel::QVNEvent::cliArgumentsShareOptionsRegister.subscribe(alias);
    const std::string defaultMode = gui ? "web" : "cli";
    auto parsers = kernel::configureCLIParser("qvn");
    // The comparison covers order too: the addon's four commands come after share and download.
    EXPECT_EQ(parsers->commandNames(),
              (std::vector<std::string>{"share", "download", "login", "register", "logout", "status"}));
    const kernel::ParsedArguments login = parsers->parse({"login", "--email", "ada@example.org"});
    EXPECT_EQ(login.extra("email"), "ada@example.org");
    EXPECT_EQ(login.extra("mode"), defaultMode);
    EXPECT_EQ(parsers->parse({"register", "--mode", "web"}).extra("mode"), "web");
    // A mode outside the accepted choices is refused while parsing, before a handler could see it.
    EXPECT_THROW(parsers->parse({"login", "--mode", "sms"}), kernel::ParseError);
    EXPECT_EQ(parsers->parse({"status"}).command, "status");
    // The parser keeps the alias as typed; percent-encoding is a separate step in
    // EnhancedUIDGenerator.
    EXPECT_EQ(parsers->parse({"share", "f", "--alias", "my file/1"}).extra("alias"), "my file/1");
    EXPECT_EQ(parsers->parse({"share", "f"}).extra("alias"), std::nullopt);
    EXPECT_NE(parsers->help().find("Register/Login to Quorvane account (alias for login)"), std::string::npos);
    // Ends the round by resetting the event service and registering the events again, so the
    // second round starts without relying on the first one's subscriptions.
    kernel::EventService::getInstance().reset();
    kernel::QVNEvent::registerAll();
  }
}

TEST_F(FeaturesTest, AliasAndUploadCombinations) {
  struct Case {
    std::optional<std::string> alias, upload, password;
    std::optional<int> exitCode;
    std::string printed;
    std::optional<std::string> kept;
  };
  // Upload is refused together with either an alias or a password, with exit code 1. Without
  // upload both are accepted, and the alias is kept unencoded.
  const std::vector<Case> cases = {
      {"cool", "1d", std::nullopt, 1, "Error: --alias with --upload is under development and not yet supported.\n",
       std::nullopt},
      {std::nullopt, "1d", "pw", 1,
       "Error: HTTP Basic Authentication (--auth-user/--auth-password) with --upload is under development and not "
       "yet supported.\n",
       std::nullopt},
      {"my file/1", std::nullopt, "pw", std::nullopt, "", "my file/1"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    FeatureManager manager(setup());
    kernel::ParsedArguments args;
    args.command = "share";
    // The key is set only when the case has an alias, so the handler sees a missing option and not
    // an empty one.
    if (c.alias) args.extras["alias"] = *c.alias;
    args.upload = c.upload;
    args.authPassword = c.password;
    kernel::ArgPolicy policy;
    ::testing::internal::CaptureStdout();
    addons::features::handleAlias(kernel::ArgumentsEvent(args, policy), manager);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    // An unset exit code means that the handler raised no objection to the arguments.
    EXPECT_EQ(policy.exitCode, c.exitCode);
    EXPECT_EQ(manager.alias(), c.kept);
  }
}

TEST_F(FeaturesTest, StatusOfSomeoneWhoNeverLoggedInAsksNothing) {
  FeatureManager manager(setup());
  kernel::ParsedArguments args;
  args.command = "status";
  kernel::ArgPolicy policy;
  ::testing::internal::CaptureStdout();
  addons::features::handleAccountCommand(kernel::ArgumentsEvent(args, policy), manager);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Authentication Status:\n   User: Not logged in\n   Email: Not set\n   Registered: No\n");
  EXPECT_EQ(policy.exitCode, 0);
  // The replies table is empty here, but that alone would not prove the point, since a swallowed
  // connection error would look the same; the log shows that no request was attempted.
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(manager.isRegisteredUser());
  try {
    manager.getDeviceAPIHandler();
    // Reached only if no exception was thrown; without it, a client handed out without a login
    // would pass unnoticed.
    ADD_FAILURE() << "a signed client without login";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "You need to use this feature after login. (Please run qvn login)");
  }
  // Other commands are not the addon's.
  args.command = "share";
  // A fresh policy is needed because the first one already holds exit code 0 from the status
  // command.
  kernel::ArgPolicy untouched;
  addons::features::handleAccountCommand(kernel::ArgumentsEvent(args, untouched), manager);
  EXPECT_EQ(untouched.exitCode, std::nullopt);
}

TEST_F(FeaturesTest, StoredCredentialsResolveTheAccountOnlyOnThisDevice) {
  test::ServiceKeys keys;
  const crypto::ECKeyPair device = keys.crypto.generateKeyPair();
  fs::create_directories(dir);
  addons::auth::CredentialStore store(keys.crypto, dir);
  // Asserted because everything below depends on the file being there, including the checks that a
  // different device cannot read it.
  ASSERT_TRUE(store.saveCredentials(
      "0123456789abcdef0123456789abcdef",
      {"pub", "ada@example.org", device.privateKey, device.publicKey, "SN-7", keys.server.publicKey}));
  // The endpoint ends in the serial number from the stored credentials, so this answer is found
  // only if the file was opened correctly.
  replies["user/SN-7"] = {{"result", true}, {"user", "Ada"}, {"email", "ada@example.org"}};
  {
    FeatureManager manager(setup());
    EXPECT_EQ(manager.user().serialNumber(), "SN-7");
    EXPECT_EQ(manager.user().name(), "Ada");
    EXPECT_TRUE(manager.isRegisteredUser());
    // The serial number, the name and the registration check together cost one request, so the
    // resolved account is kept by the manager.
    ASSERT_EQ(sent.size(), 1u);  // resolved once
    EXPECT_EQ(sent[0].endpoint, "user/SN-7");
    EXPECT_EQ(sent[0].ns, "api");
    ASSERT_TRUE(manager.authManager());
    EXPECT_EQ(manager.authManager()->privateKey(), device.privateKey);
    EXPECT_EQ(manager.authManager()->serverPublicKey(), keys.server.publicKey);
  }
  sent.clear();
  // The same file on another machine stays sealed: a first-time user, nothing asked of the service.
  FeatureSetup elsewhere = setup();
  // Only the device identifier changes; the folder and its credential file are the same as before.
  elsewhere.deviceId = "fedcba9876543210fedcba9876543210";
  FeatureManager manager(elsewhere);
  EXPECT_EQ(manager.user().serialNumber(), std::nullopt);
  EXPECT_FALSE(manager.isRegisteredUser());
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(manager.authManager());

  // Logout removes the file.
  ::testing::internal::CaptureStdout();
  // Logout succeeds and deletes the file even though this manager could not open it, so removal
  // does not depend on a resolved login.
  EXPECT_TRUE(manager.logout());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Logging out and clearing credentials\nLogout successful.\n");
  EXPECT_FALSE(fs::exists(dir / addons::auth::CREDENTIAL_FILE_NAME));
}

TEST_F(FeaturesTest, VersionCompatibility) {
  struct Case {
    nlohmann::json reply;
    std::optional<bool> compatible;  // absent: refused as invalid
  };
  // The outcome follows the minimum: with server version 3.8.0 in both rows, 3.7.0 is accepted and
  // 3.7.1 is not. A two-part minimum such as 3.6 is valid, while a reply without a minimum is
  // refused.
  const std::vector<Case> cases = {
      {{{"version", "3.8.0"}, {"minimum", "3.7.0"}}, true},
      {{{"version", "3.8.0"}, {"minimum", "3.7.1"}}, false},
      {{{"version", "3.7.0"}, {"minimum", "3.6"}}, true},
      {{{"version", "3.8.0"}}, std::nullopt},
      {nlohmann::json::object(), std::nullopt},
  };
  {
    // No answer at all: nothing is known against this version.
    FeatureManager offline(setup());
    // This has to run before the loop below fills in the version endpoint; until then the fake
    // client throws a connection error, which the manager turns into a compatible result with an
    // empty server version.
    const kernel::CompatibilityInfo info = offline.checkCompatibility();
    EXPECT_TRUE(info.compatible);
    EXPECT_EQ(info.serverVersion, "");
  }
  for (const auto& c : cases) {
    replies["version?format=json"] = c.reply;
    FeatureManager manager(setup());
    if (!c.compatible) {
      // The inner handler checks the message and then rethrows, because EXPECT_THROW still has to
      // see the exception to check its type.
      EXPECT_THROW(
          try { manager.checkCompatibility(); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Server version endpoint returned invalid response");
            throw;
          },
          std::runtime_error);
      continue;
    }
    const kernel::CompatibilityInfo info = manager.checkCompatibility();
    EXPECT_EQ(info.compatible, *c.compatible) << c.reply;
    EXPECT_EQ(info.serverVersion, c.reply["version"]);
    EXPECT_EQ(info.minimumVersion, c.reply["minimum"]);
    // The version request carries no namespace, unlike the user and usage requests, which use
    // "api".
    EXPECT_EQ(sent.back().ns, "");
  }
}

TEST_F(FeaturesTest, UsageReportsGoToTheServiceForItsOwnRelaysAndAnalyticsOnlyWhenConfigured) {
  replies["tunnel/abc.relay.quorvane.app/usage"] = nlohmann::json::object();
  replies["send"] = nlohmann::json::object();
  struct Case {
    ReportSettings settings;
    std::string domain;
    std::vector<std::string> requests;  // base address + endpoint
  };
  // The service is told only when the domain lies under the third setting, and analytics only when
  // an address is set; a site id alone sends nothing. When both apply, the service comes first.
  // Its client has an empty base address, which is why those expected strings begin with a slash.
  const std::vector<Case> cases = {
      {{"site-1", "http://127.0.0.1:2", "quorvane.app"},
       "abc.relay.quorvane.app",
       {"/tunnel/abc.relay.quorvane.app/usage", "http://127.0.0.1:2/send"}},
      {{"site-1", "http://127.0.0.1:2", "quorvane.app"}, "other.example.org", {"http://127.0.0.1:2/send"}},
      {{"", "", "quorvane.app"}, "abc.relay.quorvane.app", {"/tunnel/abc.relay.quorvane.app/usage"}},
      {{"site-1", "", "quorvane.app"}, "other.example.org", {}},
  };
  for (const auto& c : cases) {
    sent.clear();
    FeatureManager manager(setup(c.settings));
    // 3 MiB is 3145728 bytes, which falls in the "1MB ~ 100MB" category expected in the analytics
    // payload.
    manager.reporter().trackDownload(c.domain, 3 * 1024 * 1024);
    std::vector<std::string> seen;
    for (const auto& r : sent) seen.push_back(r.baseUrl + "/" + r.endpoint);
    EXPECT_EQ(seen, c.requests) << c.domain;
    for (const auto& r : sent) {
      if (r.endpoint == "send") {
        EXPECT_EQ(r.userAgent, "Mozilla/5.0 AppleWebKit/537.36");
        // Analytics receives the domain with a size category only, while the service receives the
        // exact byte count. The whole body is compared, so an added field fails the test.
        EXPECT_EQ(r.json, (nlohmann::json{{"payload",
                                           {{"hostname", "localhost"},
                                            {"url", "/"},
                                            {"language", "zh-TW"},
                                            {"website", "site-1"},
                                            {"name", "P2P download"},
                                            {"data", {{"bandwidth usage", c.domain + ": 1MB ~ 100MB"}}}}},
                                          {"type", "event"}}));
      } else {
        EXPECT_EQ(r.json, (nlohmann::json{{"usage", 3 * 1024 * 1024}}));
        EXPECT_EQ(r.ns, "api");
      }
    }
  }
  // A failing analytics host does not disturb the caller.
  replies.erase("send");
  FeatureManager manager(setup({"site-1", "http://127.0.0.1:2", "quorvane.app"}));
  EXPECT_NO_THROW(manager.reporter().trackDownload("abc.relay.quorvane.app", 1));
}

}  // namespace
}  // namespace qvn
