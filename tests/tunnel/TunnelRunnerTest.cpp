// The runner and its tunnel thread, with real relay clients against the scripted stand-in.
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bases/tunnel/TunnelRunner.hpp"
#include "tests/tunnel/StandInRelay.hpp"
#include "tests/tunnel/TestSupport.hpp"

namespace qvn::test {
namespace {

// The relay choice as an addon would layer it: same flow, a client pointed at the stand-in.
class StandInLayer : public tunnel::TunnelRunnerLayer {
 public:
  StandInLayer(int relayPort, std::chrono::milliseconds networkTimeout, std::chrono::milliseconds reconnectLimit)
      : relayPort_(relayPort), networkTimeout_(networkTimeout), reconnectLimit_(reconnectLimit) {}
  std::shared_ptr<tunnel::TunnelClient> createClient(tunnel::TunnelRunner&, int port, const tunnel::BoreClientOptions&,
                                                     tunnel::TunnelRunnerParent&) override {
    // The options passed in are ignored and built afresh, so only the values given to this layer
    // count. The client still believes in the name relay.test, which is what the links show, while
    // relayAddress sends its connections to the scripted relay's port on loopback.
    tunnel::BoreClientOptions options;
    options.relayAddress = tunnel::RelayEndpoint{"127.0.0.1", relayPort_};
    options.networkTimeout = networkTimeout_;
    options.reconnectLimit = reconnectLimit_;
    // A short first delay leaves room for retries even under a small reconnectLimit such as 300ms.
    options.reconnectFirstDelay = 20ms;
    ++clientsMade;
    return std::make_shared<tunnel::BoreClient>("127.0.0.1", port, "relay.test", 0, std::nullopt, options);
  }
  // Counts createClient calls, which lets a test show that a rejected start made no client.
  int clientsMade = 0;

 private:
  int relayPort_;
  std::chrono::milliseconds networkTimeout_;
  std::chrono::milliseconds reconnectLimit_;
};

// A runner with that layer over the built-in relay's.
class StandInRunner : public tunnel::TunnelRunner {
 public:
  // The default reconnectLimit of 0ms suits the tests in which losing the control connection
  // should end the tunnel thread without retries.
  StandInRunner(int relayPort, std::chrono::milliseconds networkTimeout = 5000ms,
                std::chrono::milliseconds reconnectLimit = 0ms)
      : StandInRunner(std::make_shared<StandInLayer>(relayPort, networkTimeout, reconnectLimit)) {}
  int clientsMade() const { return layer_->clientsMade; }

 private:
  // The layer has to be in two places: in the chain that the base class uses and in layer_ for
  // reading its counter. The base is initialised before the member, so the chain has its copy
  // before the pointer is moved away.
  explicit StandInRunner(std::shared_ptr<StandInLayer> layer)
      : tunnel::TunnelRunner(123, tunnel::TunnelRunnerChain().with(layer)), layer_(std::move(layer)) {}
  std::shared_ptr<StandInLayer> layer_;
};

// Member order matters: certs comes first because trust and relay are built from it, and relay is
// destroyed first. A runner local to a test body is gone before any of these, so the log capture,
// the environment and the relay outlast its thread.
class TunnelRunnerTest : public ::testing::Test {
 protected:
  const CertSet& certs = certsFor("relay.test");
  EnvGuard trust{"SSL_CERT_FILE", certs.ca};
  EnvGuard noSecret{"BORE_SECRET", std::nullopt};
  LogCapture runnerLogs{"TunnelRunner"};
  StandInRelay relay{certs.cert, certs.key};
};

StandInRelay::Script helloThenHold(int port, std::atomic<bool>* closedByClient = nullptr) {
  return [port, closedByClient](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": " + std::to_string(port) + "}");
    bool closed = c.waitClosed(8000ms);
    if (closedByClient) *closedByClient = closed;
  };
}

TEST_F(TunnelRunnerTest, StartReturnsDomainAndLinkAndStopClosesTheTunnel) {
  std::atomic<bool> closed{false};
  relay.then(helloThenHold(41234, &closed));
  StandInRunner runner(relay.port());
  auto [domain, link] = runner.start(8080);
  EXPECT_EQ(link, "https://41234.relay.test/");
  EXPECT_EQ(domain, "41234.relay.test");
  // The link ends in a slash, so a path can be appended to it directly.
  EXPECT_EQ(link + "AbC123xy", "https://41234.relay.test/AbC123xy");
  EXPECT_TRUE(runnerLogs.contains("Tunnel connected: https://41234.relay.test/"));
  runner.stop();
  // Waiting comes first because closed is set as the last act of the script; read earlier, it
  // could still be false.
  EXPECT_TRUE(relay.waitScripts());
  EXPECT_TRUE(closed);
  runner.stop();  // a second stop does nothing
}

// The second script doubles as a probe: had the rejected start reached the relay, it would have
// used up the 1002 answer, and the start after stop would not get that link.
TEST_F(TunnelRunnerTest, SecondStartFailsUntilStopped) {
  relay.then(helloThenHold(1001));
  relay.then(helloThenHold(1002));
  StandInRunner runner(relay.port());
  EXPECT_EQ(runner.start(1).second, "https://1001.relay.test/");
  try {
    runner.start(1);
    FAIL() << "second start succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tunnel already started");
  }
  EXPECT_EQ(runner.clientsMade(), 1);
  runner.stop();
  EXPECT_EQ(runner.start(1).second, "https://1002.relay.test/");
}

TEST_F(TunnelRunnerTest, NoResultWithinTheLimitIsATimeoutAndShutsTheClientDown) {
  std::atomic<bool> closed{false};
  relay.then([&](RelayConnection& c) {
    c.readFrame();
    closed = c.waitClosed(8000ms);  // never answers the Hello
  });
  // The network timeout of 60 seconds lies far above the start limit of 700ms, so only the start
  // limit can end this attempt.
  StandInRunner runner(relay.port(), 60000ms);
  runner.setStartTimeout(700ms);
  auto started = std::chrono::steady_clock::now();
  try {
    runner.start(1);
    FAIL() << "start succeeded";
  } catch (const tunnel::TunnelConnectionError& e) {
    EXPECT_STREQ(e.what(), "Tunnel server timeout.");
  }
  // The bound equals the script's own wait. A start that returned only because the relay gave up
  // after 8 seconds would fail here, and closed would stay false.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8000ms);
  EXPECT_TRUE(relay.waitScripts());
  EXPECT_TRUE(closed);
}

// The caller gets a general message, not the relay's own text "no ports left". The log line shows
// that the failure was noticed on the tunnel's side rather than by the start limit, which has a
// message of its own.
TEST_F(TunnelRunnerTest, RefusedHelloFailsWithTheThreadsError) {
  relay.then([](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Error\": \"no ports left\"}");
  });
  StandInRunner runner(relay.port());
  try {
    runner.start(1);
    FAIL() << "start succeeded";
  } catch (const tunnel::TunnelConnectionError& e) {
    EXPECT_STREQ(e.what(), "Failed to connect to tunnel server.");
  }
  EXPECT_TRUE(runnerLogs.contains("Failed to connect to the server. Exiting."));
  // A failed start leaves the runner idle, so it can start again.
  relay.then(helloThenHold(2222));
  EXPECT_EQ(runner.start(1).second, "https://2222.relay.test/");
}

// No stop is called here: the runner's destructor has to do it while the exception unwinds the
// scope, and without throwing, since a second exception at that point would terminate the process.
TEST_F(TunnelRunnerTest, LeavingTheScopeByAnErrorStopsTheTunnelAndKeepsTheError) {
  std::atomic<bool> closed{false};
  relay.then(helloThenHold(3333, &closed));
  EXPECT_THROW(
      {
        StandInRunner runner(relay.port());
        runner.start(1);
        throw std::logic_error("share failed");
      },
      std::logic_error);
  EXPECT_TRUE(relay.waitScripts());
  EXPECT_TRUE(closed);
}

// The script returns right after its Hello instead of holding the connection, and with the default
// reconnectLimit of 0ms the client does not try again.
TEST_F(TunnelRunnerTest, RelayClosingTheControlConnectionEndsTheThreadOnItsOwn) {
  relay.then([](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 4444}");
  });
  StandInRunner runner(relay.port());
  runner.start(1);
  EXPECT_TRUE(relay.waitScripts());
  auto started = std::chrono::steady_clock::now();
  runner.stop();  // the thread has ended already; stop must not hang on it
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms);
  EXPECT_FALSE(runnerLogs.contains("Tunnel thread did not terminate cleanly"));
}

// The Hello arrives before the close, so start succeeds and the loss can only be reported later,
// through failure(). No second script is queued, so no reconnect gets a Hello, and the 300ms limit
// runs out. The tunnel thread sets the failure, hence the polling with a deadline of 10 seconds.
TEST_F(TunnelRunnerTest, ARelayThatStaysAwayBecomesTheRunnersFailure) {
  relay.then([](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    c.close();
  });
  StandInRunner runner(relay.port(), 1000ms, 300ms);
  runner.start(8080);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!runner.failure() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // This must be an ASSERT, because rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_NE(runner.failure(), nullptr);
  try {
    std::rethrow_exception(runner.failure());
  } catch (const tunnel::TunnelConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("could not reconnect"), std::string::npos) << e.what();
  }
  runner.stop();
  EXPECT_EQ(runner.failure(), nullptr);  // forgotten with the thread
}

// Names the tunnel after the one below it; inherits the client and the thread.
class NamingLayer : public tunnel::TunnelRunnerLayer {
 public:
  // The parent stands for everything below this layer, so two of these in one chain add the prefix
  // twice.
  std::string getTunnelType(const tunnel::TunnelRunner&, const tunnel::TunnelRunnerParent& parent) const override {
    return "named over " + parent.getTunnelType();
  }
};

// Sees the thread made for the client of the layers above it, and leaves making it to its parent.
class WatchingLayer : public tunnel::TunnelRunnerLayer {
 public:
  tunnel::TunnelThreadAndQueue createTunnelThread(tunnel::TunnelRunner&, std::shared_ptr<tunnel::TunnelClient> client,
                                                  tunnel::TunnelRunnerParent& parent) override {
    // The check comes before the move, which leaves client empty. It counts clients by their
    // actual type, so it shows that the client passed down is the one StandInLayer made, even when
    // that layer sits above this one.
    if (std::dynamic_pointer_cast<tunnel::BoreClient>(client)) ++boreClientsSeen;
    return parent.createTunnelThread(std::move(client));
  }
  int boreClientsSeen = 0;
};

// One row of the parameterised test. The title becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores. Each row needs "relay" exactly once, since
// the test reads that layer's counter without a null check.
struct Stacking {
  const char* title;
  std::vector<std::string> layers;  // lowest first: "relay" (StandInLayer), "named", "watch"
  std::string tunnelType;
};

// googletest finds this by argument-dependent lookup; without it, a failing row would be shown as
// the raw bytes of the struct.
void PrintTo(const Stacking& stacking, std::ostream* out) { *out << stacking.title; }

class TunnelRunnerChainTest : public TunnelRunnerTest, public ::testing::WithParamInterface<Stacking> {};

TEST_P(TunnelRunnerChainTest, EachLayerOverridesItsOwnOperationsAndInheritsTheRest) {
  const Stacking& stacking = GetParam();
  std::atomic<bool> closed{false};
  relay.then(helloThenHold(5555, &closed));
  tunnel::TunnelRunnerChain chain;
  std::shared_ptr<StandInLayer> relayLayer;
  std::shared_ptr<WatchingLayer> watch;
  for (const auto& name : stacking.layers) {
    // The result of with is assigned back to keep the longer chain. The inner assignment keeps a
    // typed pointer to the layer, so its counter can be read once the chain holds it only as a
    // base.
    if (name == "relay") chain = chain.with(relayLayer = std::make_shared<StandInLayer>(relay.port(), 5000ms, 0ms));
    if (name == "named") chain = chain.with(std::make_shared<NamingLayer>());
    if (name == "watch") chain = chain.with(watch = std::make_shared<WatchingLayer>());
  }
  // A misspelt layer name matches none of the three cases and adds nothing; the size check catches
  // that.
  ASSERT_EQ(chain.size(), stacking.layers.size());
  tunnel::TunnelRunner runner(123, chain);
  EXPECT_EQ(runner.getTunnelType(), stacking.tunnelType);
  // The stand-in's client, wherever it sits, runs on the built-in relay's thread.
  EXPECT_EQ(runner.start(8080).second, "https://5555.relay.test/");
  EXPECT_EQ(relayLayer->clientsMade, 1);
  if (watch) {
    EXPECT_EQ(watch->boreClientsSeen, 1);
  }
  runner.stop();
  EXPECT_TRUE(relay.waitScripts());
  EXPECT_TRUE(closed);
}

// The expected type reads from the top layer down. For {"named", "relay", "named"} the top layer
// writes "named over " and asks its parent; the relay layer has no override and passes the
// question on; the lowest layer adds its prefix to the built-in "default". Swapping relay and
// named therefore leaves the text unchanged.
INSTANTIATE_TEST_SUITE_P(
    Stacks, TunnelRunnerChainTest,
    ::testing::Values(Stacking{"OneLayer", {"relay"}, "default"},
                      Stacking{"NamedOverTheRelay", {"relay", "named"}, "named over default"},
                      Stacking{"RelayOverTheNamed", {"named", "relay"}, "named over default"},
                      Stacking{"NamedTwice", {"named", "relay", "named"}, "named over named over default"},
                      Stacking{"WatchBetween", {"relay", "watch", "named"}, "named over default"},
                      Stacking{"WatchUnderTheRelay", {"watch", "relay"}, "default"}),
    [](const ::testing::TestParamInfo<Stacking>& info) { return std::string(info.param.title); });

// The location drops scheme, user, path and query but keeps a port only if the URL spells it out:
// no default port is added for https.
TEST(NetworkLocation, HostAndExplicitPort) {
  struct Case {
    const char* url;
    const char* location;
  } cases[] = {
      {"https://41234.relay.test/", "41234.relay.test"},
      {"https://relay.test:8443/", "relay.test:8443"},
      {"http://user@host.example:81/x?y", "host.example:81"},
      {"https://relay.test", "relay.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::networkLocation(c.url), c.location) << c.url;
}

// Names are compared without regard to case, and a subdomain must meet the relay name at a dot:
// "evilrelay.test" ends with the right letters but is refused. An empty relay name matches
// nothing, so an unset one redirects no host.
TEST(RelayAddress, RedirectsTheRelayAndItsSubdomainsOnly) {
  EXPECT_TRUE(tunnel::isRelayName("relay.test", "relay.test"));
  EXPECT_TRUE(tunnel::isRelayName("0.Relay.Test", "relay.test"));
  EXPECT_TRUE(tunnel::isRelayName("41234.relay.test", "relay.test"));
  EXPECT_FALSE(tunnel::isRelayName("evilrelay.test", "relay.test"));
  EXPECT_FALSE(tunnel::isRelayName("relay.test.evil", "relay.test"));
  EXPECT_FALSE(tunnel::isRelayName("anything", ""));
  auto endpoint = tunnel::parseRelayEndpoint("127.0.0.1:4443");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->host, "127.0.0.1");
  EXPECT_EQ(endpoint->port, 4443);
  EXPECT_EQ(tunnel::parseRelayEndpoint("[::1]:443")->host, "::1");
  // An endpoint needs both a host and a port from 1 to 65535 made of digits alone; "host:12a"
  // would slip through a parser that stops at the first letter.
  for (const char* bad : {"127.0.0.1", ":443", "host:", "host:0", "host:70000", "host:12a"}) {
    EXPECT_FALSE(tunnel::parseRelayEndpoint(bad)) << bad;
  }
  // Unlike networkLocation, urlHost drops the port and lowercases the name.
  EXPECT_EQ(tunnel::urlHost("https://User@Relay.Test:8443/api/tunnel/token"), "relay.test");
}

// An empty queue makes get wait out its time and return nothing. Once a result is in, a further
// put is refused rather than replacing it, so the first outcome is the one the reader sees: the
// later failure does not hide the link.
TEST(ResultQueue, HoldsOneResult) {
  tunnel::TunnelResultQueue queue;
  EXPECT_FALSE(queue.get(10ms));
  EXPECT_TRUE(queue.put({true, std::string("https://1.relay.test/")}));
  EXPECT_FALSE(queue.put({false, std::nullopt}));
  auto result = queue.get(10ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->first);
  EXPECT_EQ(result->second, "https://1.relay.test/");
}

}  // namespace
}  // namespace qvn::test
