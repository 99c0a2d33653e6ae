// The Tunnels addon's parts against real child programs (tests/addons/tunnels/fake-tunnel) and real
// tunnels.json files in a scratch directory.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addons/Tunnels/ExternalTunnelClient.hpp"
#include "addons/Tunnels/ExternalTunnelRunner.hpp"
#include "addons/Tunnels/StaticURLTunnelClient.hpp"
#include "addons/Tunnels/TunnelRunnerProvider.hpp"
#include "bases/tunnel/TunnelRunner.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using addons::tunnels::ExternalTunnelClient;
using addons::tunnels::ExternalTunnelRunner;
using addons::tunnels::StaticURLTunnelClient;
using addons::tunnels::TunnelRunnerProvider;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string FAKE = std::string(QVN_SOURCE_ROOT) + "/tests/addons/tunnels/fake-tunnel";

// Builds an enabled entry that runs the fake program with the given arguments. The timeout is in
// seconds, and tests override single keys afterwards.
ordered_json fakeEntry(std::vector<std::string> args, double timeout = 10) {
  ordered_json entry;
  entry["name"] = "Fake";
  entry["binary"] = FAKE;
  entry["args"] = std::move(args);
  entry["timeout"] = timeout;
  entry["enabled"] = true;
  return entry;
}

// Signal 0 delivers nothing and only checks that the process exists. An exited child that has not
// been waited for still exists, so a true result also shows that the child was reaped.
bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. In parameterised tests
    // the name contains a slash, as in "StartGivesTheLinkOrTheFailure/OneSlashAdded", so the path
    // is nested and needs create_directories.
    dir_ = fs::temp_directory_path() / ("qvn-tunnels-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an earlier run is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const ordered_json& config) {
    const fs::path path = dir_ / "tunnels.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // path is returned.
    std::ofstream(path) << config.dump(2);
    return path;
  }
  ordered_json readBack() {
    std::ifstream in(dir_ / "tunnels.json");
    return ordered_json::parse(in);
  }
  fs::path dir_;
};

class ScratchDirTest : public ScratchDir {};

// ---- The program's output ------------------------------------------------------------------------

struct OutputCase {
  std::string name;
  std::vector<std::string> args;
  double timeout;
  // When empty, the entry gets no url_pattern key and the client falls back to its own way of
  // finding a URL.
  std::optional<std::string> pattern;
  std::optional<std::string> url;    // expected URL when connect succeeds
  std::optional<std::string> error;  // expected message when connect throws
};

// Makes GoogleTest print the case name instead of the raw bytes of the struct.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ProgramOutput : public ::testing::TestWithParam<OutputCase> {};

// A case has one of three outcomes: a URL means connect returns true, an error means it throws
// that exact message, and neither means it returns false when the time limit passes.
TEST_P(ProgramOutput, ConnectFindsTheURLOrFails) {
  const OutputCase& c = GetParam();
  ordered_json entry = fakeEntry(c.args, c.timeout);
  if (c.pattern) entry["url_pattern"] = *c.pattern;
  ExternalTunnelClient client(entry, 4567);
  const auto started = std::chrono::steady_clock::now();
  if (c.error) {
    try {
      client.connect();
      FAIL() << "connect did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), *c.error);
    }
    return;
  }
  const bool connected = client.connect();
  EXPECT_EQ(connected, c.url.has_value());
  // Checked for failures too: without a connection the client must report no URL.
  EXPECT_EQ(client.getTunnelURL(), c.url);
  // For a timeout of 0.8 the bound is 800 ms plus 2 s of slack, so connect must give up within 2.8
  // s.
  if (!connected) {
    // The time limit holds even for a program that prints nothing, and the program is stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(long(c.timeout * 1000)) + 2s);
    EXPECT_EQ(client.childPid(), std::nullopt);
  }
  client.shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOutput,
    ::testing::Values(
        OutputCase{"StdoutAfterDelay",
                   {"--delay", "0.3", "--print", "starting up", "--print", "|  https://tall-tree.trycloudflare.com  |"},
                   10,
                   std::nullopt,
                   "https://tall-tree.trycloudflare.com",
                   std::nullopt},
        OutputCase{"Stderr",
                   {"--stderr", "--print", "INF url=https://abc.loca.lt"},
                   10,
                   std::nullopt,
                   "https://abc.loca.lt",
                   std::nullopt},
        OutputCase{"TrailingSlashes",
                   {"--print", "https://x.example.net//"},
                   10,
                   std::nullopt,
                   "https://x.example.net",
                   std::nullopt},
        OutputCase{"PatternWithoutScheme",
                   {"--print", "https://docs.example/ noise", "--print", "listening at relay.quorvane.app:41234"},
                   10,
                   R"(relay\.quorvane\.app:\d+)",
                   "relay.quorvane.app:41234",
                   std::nullopt},
        OutputCase{"ExitsEarly",
                   {"--print", "no account", "--exit", "3"},
                   10,
                   std::nullopt,
                   std::nullopt,
                   "Failed to start external tunnel: Tunnel process exited with code: 3"},
        OutputCase{"PrintsNothing", {}, 0.8, std::nullopt, std::nullopt, std::nullopt},
        OutputCase{
            "NoMatchingLine", {"--print", "waiting for a tunnel"}, 0.8, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ExternalTunnelClientTest, AMissingProgramFailsToStart) {
  ordered_json entry = fakeEntry({});
  entry["binary"] = "qvn-no-such-tunnel-program";
  ExternalTunnelClient client(entry, 1);
  // The inner try checks the message and rethrows, so EXPECT_THROW still sees the exception and
  // also catches the case where nothing is thrown.
  EXPECT_THROW(
      {
        try {
          client.connect();
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()),
                    "Failed to start external tunnel: binary 'qvn-no-such-tunnel-program' not found in PATH");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(ScratchDirTest, AProgramThatCannotBeExecutedFailsToStart) {
  // Executable, but its interpreter does not exist: exec itself fails.
  const fs::path script = dir_ / "broken-tunnel";
  // The stream is a temporary so that the file is closed before it is run; Linux refuses to
  // execute a file that is still open for writing. The expected "No such file or directory" refers
  // to the interpreter, since the script itself exists.
  std::ofstream(script) << "#!/nonexistent/interpreter\n";
  fs::permissions(script, fs::perms::owner_all);
  ordered_json entry = fakeEntry({});
  entry["binary"] = script.string();
  ExternalTunnelClient client(entry, 1);
  try {
    client.connect();
    FAIL() << "connect did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to start external tunnel: cannot run " + script.string() + ": No such file or directory");
  }
}

TEST(ExternalTunnelClientTest, PlaceholdersReachTheProgram) {
  // The program prints its own arguments back as the URL.
  ExternalTunnelClient client(fakeEntry({"--print", "https://{localhost}:{port}/p{port}"}), 8123);
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.getTunnelURL(), "https://127.0.0.1:8123/p8123");
  client.shutdown();
}

TEST(ExternalTunnelClientTest, ShutdownStopsTheProgramAndWakesListen) {
  // Shared ownership lets the listener thread hold the client for as long as listen runs.
  auto client = std::make_shared<ExternalTunnelClient>(fakeEntry({"--print", "https://a.example"}), 1);
  ASSERT_TRUE(client->connect());
  // Read before shutdown, while the client still has a child to report.
  const int pid = *client->childPid();
  std::thread listener([client] { client->listen(); });
  std::this_thread::sleep_for(100ms);  // let listen start waiting; it must still end at once
  const auto started = std::chrono::steady_clock::now();
  client->shutdown();
  listener.join();
  // A program that obeys SIGTERM must end well inside the grace period of at least 4 s that the
  // next test measures.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(processGone(pid));
}

TEST(ExternalTunnelClientTest, AProgramIgnoringSIGTERMIsKilled) {
  ExternalTunnelClient client(fakeEntry({"--ignore-term", "--print", "https://a.example"}), 1);
  ASSERT_TRUE(client.connect());
  const int pid = *client.childPid();
  const auto started = std::chrono::steady_clock::now();
  client.shutdown();
  // The lower bound shows that shutdown waits before it resorts to killing. This makes the test
  // take at least four seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(processGone(pid));
}

// The URL is printed before the exit, so connect succeeds and the end of the program surfaces in
// listen. The message lacks the "Failed to start external tunnel" prefix, which belongs to
// failures in connect.
TEST(ExternalTunnelClientTest, ListenFailsWhenTheProgramEnds) {
  ExternalTunnelClient client(fakeEntry({"--print", "https://a.example", "--exit", "7"}), 1);
  ASSERT_TRUE(client.connect());
  try {
    client.listen();
    FAIL() << "listen returned";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Tunnel process exited with code: 7");
  }
}

TEST(ExternalTunnelClientTest, ABadPatternFailsAtCreation) {
  ordered_json entry = fakeEntry({});
  // An unclosed group and bracket are not a valid regular expression. The constructor has to
  // reject it, before any program is started.
  entry["url_pattern"] = "([";
  EXPECT_ANY_THROW(ExternalTunnelClient(entry, 1));
}

// ---- A fixed URL ---------------------------------------------------------------------------------

TEST(StaticURLTunnelClientTest, FillsThePortAndChecksTheScheme) {
  StaticURLTunnelClient fixed("https://share.test:{port}/a/{port}/", 4321);
  // The trailing slash stays, unlike in a URL read from a program's output, where it is removed.
  EXPECT_EQ(fixed.getTunnelURL(), "https://share.test:4321/a/4321/");
  EXPECT_TRUE(fixed.connect());
  std::thread listener([&] { fixed.listen(); });
  // The listener may not have reached listen yet, so a shutdown that comes first must be
  // remembered, or the join below would hang.
  fixed.shutdown();
  listener.join();
  StaticURLTunnelClient bad("ftp://share.test:{port}", 1);
  // A scheme that is not accepted gives false rather than an exception.
  EXPECT_FALSE(bad.connect());
}

// ---- The configuration ---------------------------------------------------------------------------

class ProviderTest : public ScratchDir {};

// Covers which entries count as available. A fixed URL needs an explicit "enabled" and either an
// http scheme or a {port} placeholder: "fixed.test:{port}" is listed and "fixed.test" is not. A
// program must be found and not disabled, while an enabled entry with neither URL nor binary is
// still listed. The key "z-fixed" comes first to show that file order is kept, not alphabetical
// order.
TEST_F(ProviderTest, AvailableEntriesInFileOrder) {
  ordered_json config;
  // ordered_json keeps an object's members in a vector, so adding another top-level key to config
  // could invalidate this reference. Only entries below it are added while it is in use.
  auto& t = config["tunnels"];
  t["z-fixed"] = {{"url", "https://fixed.test:{port}"}, {"enabled", true}};
  t["fixed-not-enabled"] = {{"url", "https://fixed.test:{port}"}};
  t["fixed-port-only"] = {{"url", "fixed.test:{port}"}, {"enabled", true}};
  t["fixed-bad"] = {{"url", "fixed.test"}, {"enabled", true}};
  t["program"] = fakeEntry({});
  t["program-missing"] = {{"binary", "qvn-no-such-tunnel-program"}, {"enabled", true}};
  t["program-disabled"] = fakeEntry({});
  t["program-disabled"]["enabled"] = false;
  t["no-binary"] = {{"enabled", true}};
  TunnelRunnerProvider provider(write(config));
  EXPECT_EQ(provider.getAvailableTunnels(),
            (std::vector<std::string>{"z-fixed", "fixed-port-only", "program", "no-binary"}));
  // Passing true adds "default" after the configured entries.
  EXPECT_EQ(provider.getAvailableTunnels(true).back(), "default");
  EXPECT_EQ(provider.getTunnelConfig("program")->value("name", ""), "Fake");
  EXPECT_EQ(provider.getTunnelConfig("nothing"), std::nullopt);
}

struct ChoiceCase {
  std::string name;
  // Null leaves the "settings" section out of the file altogether.
  ordered_json settings;
  // Empty means that no configured tunnel is chosen, which is also how a choice of "default"
  // shows.
  std::optional<std::string> chosen;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class PreferredChoice : public ScratchDir, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(PreferredChoice, FollowsPreferenceThenFallbackThenFirst) {
  ordered_json config;
  // Placed first in the file, so that a result of "first" proves the unavailable entry was skipped
  // and not merely that the order was followed.
  config["tunnels"]["missing"] = {{"binary", "qvn-no-such-tunnel-program"}, {"enabled", true}};
  config["tunnels"]["first"] = fakeEntry({});
  config["tunnels"]["second"] = fakeEntry({});
  if (!GetParam().settings.is_null()) config["settings"] = GetParam().settings;
  TunnelRunnerProvider provider(write(config));
  EXPECT_EQ(provider.choosePreferredTunnel(), GetParam().chosen);
  // The runner must reach the same choice as the provider it is built from.
  EXPECT_EQ(ExternalTunnelRunner(provider).preferredTunnel(), GetParam().chosen);
}

// In FallbackSkipsMissing the preferred entry is unavailable, the fallback list skips it again,
// and "second" wins although "first" stands earlier in the file. In FallbackDefaultFirst,
// "default" ends the search before "second" is reached. When the list runs out, or there is none,
// the first available entry in the file is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferredChoice,
    ::testing::Values(
        ChoiceCase{"NoSettings", nullptr, std::nullopt},
        ChoiceCase{"PreferredDefault", {{"preferred_tunnel", "default"}}, std::nullopt},
        ChoiceCase{"PreferredAvailable", {{"preferred_tunnel", "second"}}, "second"},
        ChoiceCase{"FallbackSkipsMissing",
                   {{"preferred_tunnel", "missing"}, {"fallback_order", {"missing", "second", "first"}}},
                   "second"},
        ChoiceCase{"FallbackDefaultFirst",
                   {{"preferred_tunnel", "missing"}, {"fallback_order", {"default", "second"}}},
                   std::nullopt},
        ChoiceCase{"FirstAvailable", {{"preferred_tunnel", "missing"}, {"fallback_order", {"missing"}}}, "first"},
        ChoiceCase{"UnknownKey", {{"preferred_tunnel", "nothing"}}, "first"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProviderTest, NothingAvailableLeavesTheChainBelow) {
  ordered_json config;
  config["tunnels"]["missing"] = {{"binary", "qvn-no-such-tunnel-program"}, {"enabled", true}};
  // With the preference, the fallback list and the file order all leading to a program that is not
  // installed, the result is empty and not an error.
  config["settings"] = {{"preferred_tunnel", "missing"}, {"fallback_order", {"missing"}}};
  EXPECT_EQ(TunnelRunnerProvider(write(config)).choosePreferredTunnel(), std::nullopt);
}

TEST_F(ProviderTest, SettingsOfTheWrongTypeFailTheRunner) {
  ordered_json config;
  config["tunnels"]["first"] = fakeEntry({});
  config["settings"] = {{"preferred_tunnel", 5}};
  TunnelRunnerProvider provider(write(config));
  // Braces are needed: with parentheses this statement would declare a new variable named provider
  // instead of building a runner. The provider itself is created without complaint, and the number
  // in place of a string is only rejected here.
  EXPECT_THROW(ExternalTunnelRunner{provider}, std::runtime_error);
}

TEST_F(ProviderTest, AFileThatIsNotJSONHasNoProviders) {
  const fs::path path = dir_ / "tunnels.json";
  std::ofstream(path) << "{not json";
  TunnelRunnerProvider provider(path);
  // An unreadable configuration behaves like an empty one and does not throw.
  EXPECT_TRUE(provider.getAvailableTunnels().empty());
  EXPECT_EQ(provider.choosePreferredTunnel(), std::nullopt);
}

TEST_F(ProviderTest, PreferenceWrittenBackKeepsTheRest) {
  ordered_json config;
  config["tunnels"]["first"] = fakeEntry({});
  config["tunnels"]["second"] = fakeEntry({});
  config["settings"] = {{"preferred_tunnel", "first"}, {"fallback_order", {"first", "default"}}};
  const fs::path path = write(config);
  TunnelRunnerProvider provider(path);
  provider.setPreferredTunnel("second");
  // Equality of ordered_json objects depends on key order, so this also checks that writing the
  // preference back does not reorder the file.
  ordered_json expected = config;
  expected["settings"]["preferred_tunnel"] = "second";
  EXPECT_EQ(readBack(), expected);
  // The next runner made reads it.
  EXPECT_EQ(ExternalTunnelRunner(provider).preferredTunnel(), "second");
  // Two-space indentation.
  std::ifstream in(path);
  std::string first, second;
  // The raw text is read because parsing would discard the indentation. The first line is only the
  // opening brace, so the second is the one compared.
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(second, "  \"tunnels\": {");
}

TEST(DefaultConfigTest, EntriesAndSettingsInOrder) {
  const ordered_json config = addons::tunnels::defaultTunnelsConfig();
  std::vector<std::string> keys;
  // Iteration follows insertion order. That order matters, because the provider falls back to the
  // first available entry.
  for (const auto& [key, value] : config["tunnels"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cloudflare", "cloudflare-fixed", "ngrok", "localtunnel", "loophole",
                                            "devtunnel", "bore"}));
  std::vector<std::string> fixedKeys;
  for (const auto& [key, value] : config["tunnels"]["cloudflare-fixed"].items()) fixedKeys.push_back(key);
  EXPECT_EQ(fixedKeys, (std::vector<std::string>{"name", "url", "enabled", "_comment"}));
  // Comparing the dumped text checks key order and values together. "default" closes the fallback
  // list, so it is reached only after every program before it is unavailable.
  EXPECT_EQ(config["settings"].dump(),
            R"({"preferred_tunnel":"cloudflare","fallback_order":["cloudflare","ngrok","localtunnel","loophole",)"
            R"("devtunnel","bore","default"]})");
  // Each pattern finds what its program prints.
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"cloudflare", "|  https://some-words-here.trycloudflare.com  |"},
      {"ngrok", "url=https://ab12.ngrok-free.app"},
      {"localtunnel", "your url is: https://quiet-fox.loca.lt"},
      {"loophole", "https://abc.loophole.site"},
      {"devtunnel", "Connect via browser: https://x1y2-4567.euw.devtunnels.ms"},
      {"bore", "listening at relay.quorvane.app:41234"}};
  // The search may match anywhere in the line, and only the presence of a match is checked, not
  // its extent. The key is added to a failure so that the faulty pattern can be identified.
  for (const auto& [key, line] : samples) {
    std::smatch found;
    const std::regex pattern(config["tunnels"][key]["url_pattern"].get<std::string>());
    EXPECT_TRUE(std::regex_search(line, found, pattern)) << key;
  }
  // The default keeps {port} as a placeholder; the client fills it in when the program is started.
  EXPECT_EQ(config["tunnels"]["bore"]["args"].dump(), R"(["local","{port}","--to","relay.quorvane.app"])");
}

// ---- Through the runner --------------------------------------------------------------------------

struct RunnerCase {
  std::string name;
  ordered_json entry;
  std::optional<std::string> link;
  // Compared only when link is empty; cases that succeed leave it blank.
  std::string error;
};

void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }

class RunnerThroughLayer : public ScratchDir, public ::testing::WithParamInterface<RunnerCase> {};

// Runs a configured entry through the whole path, from the file through the provider and its
// runner layer to TunnelRunner.
TEST_P(RunnerThroughLayer, StartGivesTheLinkOrTheFailure) {
  ordered_json config;
  config["tunnels"]["it"] = GetParam().entry;
  config["settings"] = {{"preferred_tunnel", "it"}};
  TunnelRunnerProvider provider(write(config));
  tunnel::TunnelRunner runner(1, provider.getTunnelRunnerClass({}));
  // The type is the entry's "name" value, not its key "it", so each case must use an entry named
  // "Fake".
  EXPECT_EQ(runner.getTunnelType(), "Fake");
  if (GetParam().link) {
    const auto [domain, link] = runner.start(4000);
    EXPECT_EQ(link, *GetParam().link);
    EXPECT_EQ(domain, tunnel::networkLocation(link));
    // A second start must be refused while the first tunnel is running, and the runner must still
    // stop normally afterwards.
    EXPECT_THROW(runner.start(4000), std::runtime_error);
    runner.stop();
    return;
  }
  // A failed start cleans up: the second fails the same way, not with "Tunnel already started".
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      runner.start(4000);
      FAIL() << "start succeeded";
    } catch (const std::exception& e) {
      // Catches std::exception, so the message is compared whatever exception type the runner
      // passes on.
      EXPECT_EQ(std::string(e.what()), GetParam().error);
    }
  }
}

// Completes a fixed URL entry with the name the runner test expects and the "enabled" flag without
// which the provider would not offer it.
ordered_json named(ordered_json entry) {
  entry["name"] = "Fake";
  entry["enabled"] = true;
  return entry;
}

// OneSlashAdded shows two steps cancelling out: the client strips the slash the program printed,
// and the link gets exactly one back. The fixed URL has none and gains one. An exception from
// connect keeps its own message, while a connect that returns false becomes "Tunnel connection
// failed", as with the 0.5 s timeout and the ftp address.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerThroughLayer,
    ::testing::Values(RunnerCase{"OneSlashAdded", fakeEntry({"--print", "https://x.example.net:8443/"}),
                                 "https://x.example.net:8443/", ""},
                      RunnerCase{"FixedURL", named({{"url", "https://fixed.test:{port}"}}), "https://fixed.test:4000/",
                                 ""},
                      RunnerCase{"ProgramExitsEarly", fakeEntry({"--exit", "2"}), std::nullopt,
                                 "Failed to start external tunnel: Tunnel process exited with code: 2"},
                      RunnerCase{"NoURLInTime", fakeEntry({}, 0.5), std::nullopt, "Tunnel connection failed"},
                      RunnerCase{"FixedURLWithoutScheme", named({{"url", "ftp://fixed.test:{port}"}}), std::nullopt,
                                 "Tunnel connection failed"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qvn
