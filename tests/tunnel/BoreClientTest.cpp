// The relay client against a scripted stand-in relay on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "bases/tunnel/BoreClient.hpp"
#include "bases/tunnel/TunnelErrors.hpp"
#include "tests/tunnel/StandInRelay.hpp"
#include "tests/tunnel/TestSupport.hpp"

namespace qvn::test {
namespace {

// The text form of the 16 bytes in expectedAnswer; change both together, or the expected answers
// no longer match what the client computes.
const std::string CHALLENGE = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// HMAC-SHA256 keyed with SHA-256 of the secret over the challenge's 16 bytes, computed here
// independently of the client's code.
std::string expectedAnswer(const std::string& secret) {
  // CHALLENGE with its hyphens dropped, two hex digits to a byte: "3f2504e0" gives 0x3f, 0x25,
  // 0x04, 0xe0. The MAC covers these raw bytes, not the 36-character text.
  const unsigned char uuid[16] = {0x3f, 0x25, 0x04, 0xe0, 0x4f, 0x89, 0x11, 0xd3,
                                  0x9a, 0x0c, 0x03, 0x05, 0xe8, 0x2c, 0x33, 0x01};
  unsigned char key[32];
  unsigned int keyLen = 0;
  EVP_Digest(secret.data(), secret.size(), key, &keyLen, EVP_sha256(), nullptr);
  unsigned char mac[32];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key, 32, uuid, 16, mac, &macLen);
  // 64 digits and one terminator. Each snprintf writes two digits and a zero that the next pair
  // overwrites; the last zero lands in hex[64], so 65 bytes are needed.
  char hex[65];
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", mac[i]);
  return std::string(hex, 64);
}

// Bounded wait inside a relay script, so a failing client cannot hang the stand-in.
void waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10000ms) {
  // Running out of time is not reported: the script simply goes on, and it is left to the test's
  // own expectations to notice.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

// Binds to port 0 so that the kernel picks a port, reads the number back and closes the socket.
// Nothing listens there afterwards, which is what the tests want when a connection must be
// refused. The port is not reserved.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A one-connection echo server standing in for the sharing server.
class EchoServer {
 public:
  // The socket is listening before the thread starts, so port() is valid as soon as the
  // constructor returns, and an early connection waits in the backlog.
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 8);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Bounded, so that the join in the destructor returns even when the client never connects.
      if (poll(&p, 1, 10000) <= 0) return;
      int c = accept(fd_, nullptr, nullptr);
      char buf[4096];
      ssize_t n;
      // Ends when the peer finishes sending (read gives 0) or on an error. The read itself has no
      // timeout.
      while ((n = read(c, buf, sizeof(buf))) > 0) {
        if (write(c, buf, static_cast<size_t>(n)) != n) break;
      }
      close(c);
    });
  }
  // Joins before closing, because the thread still uses fd_. The join lasts until the echoed
  // connection ends, and a local EchoServer is destroyed before TearDown runs, so a test has to
  // see its splice end within its own body.
  ~EchoServer() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// Echoes every connection it accepts, each on a thread of its own, until destroyed.
class MultiEchoServer {
 public:
  // Takes at most `connections` peers and then stops accepting; the acceptor also gives up if 10
  // seconds pass without a new one.
  explicit MultiEchoServer(int connections) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 64);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        workers_.emplace_back([c] {
          char buf[4096];
          ssize_t n;
          while ((n = read(c, buf, sizeof(buf))) > 0) {
            if (write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          close(c);
        });
      }
    });
  }
  ~MultiEchoServer() {
    // Only the acceptor adds to workers_, so once it is joined the vector can be walked without a
    // lock.
    acceptor_.join();
    for (auto& w : workers_) w.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Gives each test a TLS relay on loopback, an event loop, and a client configured to dial that
// relay. Relay scripts run on the relay's threads, while the test drives the loop with runUntil.
// Member order matters: trust and relay are initialised from certs, so certs comes first.
class BoreClientTest : public ::testing::Test {
 protected:
  // certsFor keeps one set per domain for the whole process, so the certificate script runs once
  // for relay.test, not once per test.
  const CertSet& certs = certsFor("relay.test");
  // OpenSSL takes its default CA file from this variable, which is how the client comes to trust
  // the test CA.
  EnvGuard trust{"SSL_CERT_FILE", certs.ca};
  // Keeps a BORE_SECRET from the developer's shell out of the tests; the one that needs the
  // variable sets its own guard.
  EnvGuard noSecret{"BORE_SECRET", std::nullopt};
  LogCapture logs{"BoreClient"};
  std::unique_ptr<StandInRelay> relay = std::make_unique<StandInRelay>(certs.cert, certs.key);
  tunnel::EventLoop loop;
  std::vector<std::shared_ptr<tunnel::BoreClient>> clients;

  // The loop has to run for a shutdown to complete, hence runUntil after each call. Clients go
  // before the relay, whose destructor waits for its running scripts, many of which wait for the
  // client to close. Some tests have already shut their client down, so shutdown must accept a
  // second call.
  void TearDown() override {
    for (auto& client : clients) {
      bool done = false;
      client->shutdown([&] { done = true; });
      runUntil(
          loop, [&] { return done; }, 5000ms);
    }
    clients.clear();
    relay.reset();
  }

  // The client is told the host is relay.test, but relayAddress sends the connection to loopback.
  // The 0 asks the relay for any public port, and local port 1 serves tests that never reach the
  // local side. The relay's port is read here, so a test that replaces the relay must do so first.
  std::shared_ptr<tunnel::BoreClient> makeClient(
      int localPort = 1, std::optional<std::string> secret = std::nullopt,
      const std::function<void(tunnel::BoreClientOptions&)>& tweak = nullptr) {
    tunnel::BoreClientOptions options;
    options.relayAddress = tunnel::RelayEndpoint{"127.0.0.1", relay->port()};
    options.networkTimeout = 3000ms;
    // Runs last, so a test can override any option set above.
    if (tweak) tweak(options);
    auto client = std::make_shared<tunnel::BoreClient>("127.0.0.1", localPort, "relay.test", 0, secret, options);
    clients.push_back(client);
    return client;
  }

  // Gives nullopt when the callback has not fired by the time runUntil gives up. That equals
  // neither true nor false, so a hanging connect fails tests that expect a refusal as well as
  // those that expect success.
  std::optional<bool> connect(const std::shared_ptr<tunnel::BoreClient>& client) {
    std::optional<bool> result;
    client->connect(loop, [&](bool ok) { result = ok; });
    runUntil(loop, [&] { return result.has_value(); });
    return result;
  }
};

// Replies to the client's Hello with the given frames.
StandInRelay::Script answerHello(std::vector<std::string> frames, std::string* seenHello = nullptr) {
  // The frames are copied into the script, but seenHello is a bare pointer: the string it names
  // must live until the script has run.
  return [frames, seenHello](RelayConnection& c) {
    auto hello = c.readFrame();
    if (seenHello) *seenHello = hello.value_or("<none>");
    for (const auto& f : frames) c.sendFrame(f);
    // With frames, the connection stays open so that the client can read them before it sees an
    // end. Without frames the script returns at once and the connection closes, which is the
    // ClosedBeforeHello case.
    if (!frames.empty()) c.waitClosed(3000ms);
  };
}

// A heartbeat may arrive as a bare string or as an object with that key, and neither may be taken
// for the reply. The client's own Hello carries 0, the port passed by makeClient, while the URL
// uses the 41234 that the relay answered.
TEST_F(BoreClientTest, HeartbeatsBeforeHelloAreSkipped) {
  std::string hello;
  relay->then(answerHello({"\"Heartbeat\"", "{\"Heartbeat\": null}", "{\"Hello\": 41234}"}, &hello));
  auto client = makeClient();
  EXPECT_EQ(connect(client), true);
  EXPECT_EQ(client->getTunnelURL(), "https://41234.relay.test/");
  EXPECT_TRUE(logs.contains("Tunnel ready => https://41234.relay.test/"));
  EXPECT_EQ(hello, "{\"Hello\": 0}");
}

// The name sent in the TLS handshake is "0." plus the relay's domain, not the bare domain. The
// script writes sni on its own thread, so the test waits for the scripts before reading it.
TEST_F(BoreClientTest, RelayUsesControlHostForSni) {
  std::string sni;
  relay->then([&](RelayConnection& c) {
    sni = c.serverName();
    c.readFrame();
    c.sendFrame("{\"Hello\": 5}");
  });
  auto client = makeClient();
  EXPECT_EQ(connect(client), true);
  EXPECT_TRUE(relay->waitScripts());
  EXPECT_EQ(sni, "0.relay.test");
}

// One scripted reply to Hello and its outcome. An empty logLine means that no log text is checked.
// The name becomes part of the test's name, so it must be unique and use only letters, digits or
// underscores.
struct ConnectCase {
  const char* name;
  std::vector<std::string> frames;
  bool connected;
  const char* logLine;
};

class ConnectOutcome : public BoreClientTest, public ::testing::WithParamInterface<ConnectCase> {};

std::string padded(std::size_t length) {
  // {"Heartbeat": "xxx..."} of exactly `length` bytes
  std::string base = "{\"Heartbeat\": \"\"}";
  // The base is 17 characters, so padded(256) holds 239 x's and padded(257) holds 240. A length
  // under 17 would wrap around in the unsigned subtraction.
  return "{\"Heartbeat\": \"" + std::string(length - base.size(), 'x') + "\"}";
}

TEST_P(ConnectOutcome, Connect) {
  const auto& param = GetParam();
  relay->then(answerHello(param.frames));
  auto client = makeClient();
  EXPECT_EQ(connect(client), param.connected) << logs.all();
  if (*param.logLine) {
    EXPECT_TRUE(logs.contains(param.logLine)) << logs.all();
  }
  // A failed connect must leave no URL behind, even when a valid Hello followed the bad frame, as
  // in Frame257Rejected.
  if (!param.connected) {
    EXPECT_FALSE(client->getTunnelURL().has_value());
  }
}

// The pair of 256 and 257 bytes pins the limit exactly. During connect a frame that is too long or
// is not JSON is fatal; once listening, the client skips such frames instead, as a later test
// shows.
INSTANTIATE_TEST_SUITE_P(
    Frames, ConnectOutcome,
    ::testing::Values(
        ConnectCase{"HelloError", {"{\"Error\": \"port already in use\"}"}, false, "Server error: port already in use"},
        ConnectCase{"Frame256Accepted", {padded(256), "{\"Hello\": 7000}"}, true, ""},
        ConnectCase{
            "Frame257Rejected", {padded(257), "{\"Hello\": 7000}"}, false, "Frame exceeded MAX_FRAME_LENGTH: 257"},
        ConnectCase{"NotJson", {"{nope"}, false, "JSON decode error"},
        ConnectCase{"ClosedBeforeHello", {}, false, "Server closed connection unexpectedly"}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames end at a zero byte, not at the end of a read. The four writes hold three frames: a bare
// heartbeat, {"Heartbeat": 1} and {"Hello": 41234}. The pauses make it likely that each write
// reaches the client as a read of its own.
TEST_F(BoreClientTest, TwoFramesInOneReadAndOneFrameOverSeveralReads) {
  relay->then([](RelayConnection& c) {
    c.readFrame();
    // The length is given because the text holds a zero that would otherwise end the string: 11
    // characters, the zero, then the 8 that begin the next frame make 20.
    c.sendRaw(std::string("\"Heartbeat\"\0{\"Heartb", 20));
    std::this_thread::sleep_for(30ms);
    c.sendRaw("eat\": 1}");
    std::this_thread::sleep_for(30ms);
    // The zero that ends the second frame arrives together with the start of the third, so the
    // client must keep what follows it.
    c.sendRaw(std::string("\0{\"Hel", 6));
    std::this_thread::sleep_for(30ms);
    c.sendRaw(std::string("lo\": 41234}\0", 12));
    c.waitClosed(3000ms);
  });
  auto client = makeClient();
  EXPECT_EQ(connect(client), true) << logs.all();
  EXPECT_EQ(client->getTunnelURL(), "https://41234.relay.test/");
}

// The client holds a secret, so it has to parse the challenge before it can answer. The relay
// sends nothing more, so the failure comes from the challenge alone.
TEST_F(BoreClientTest, ChallengeThatIsNotAUuidFailsConnect) {
  relay->then([](RelayConnection& c) {
    c.sendFrame("{\"Challenge\": \"not-a-uuid\"}");
    c.waitClosed(3000ms);
  });
  auto client = makeClient(1, std::string("token-1"));
  EXPECT_EQ(connect(client), false);
  EXPECT_TRUE(logs.contains("Invalid UUID format: not-a-uuid")) << logs.all();
}

TEST_F(BoreClientTest, BoreSecretAnswersTheChallengeWhenNoSecretIsGiven) {
  // Set before makeClient, because the client looks at the variable when it is built: the next
  // test finds the missing-secret message before connect is called.
  EnvGuard secret("BORE_SECRET", "s3cret");
  std::string auth, hello;
  relay->then([&](RelayConnection& c) {
    c.sendFrame("{\"Challenge\": \"" + CHALLENGE + "\"}");
    // Both frames are read before anything is sent back, so the client must send its Hello right
    // after the answer without waiting for a reply.
    auth = c.readFrame().value_or("");
    hello = c.readFrame().value_or("");
    c.sendFrame("{\"Hello\": 9000}");
    c.waitClosed(3000ms);
  });
  auto client = makeClient();
  EXPECT_EQ(connect(client), true);
  EXPECT_EQ(auth,
            "{\"Authenticate\": \"" + expectedAnswer("s3cret") + "\", \"token\": \"s3cret\", \"role\": \"ctrl\"}");
  EXPECT_EQ(hello, "{\"Hello\": 0}");
  EXPECT_FALSE(logs.contains("No secret provided"));
  EXPECT_TRUE(relay->waitScripts());  // the scripts use this test's locals
}

// With no secret the client still sends Hello as its first frame, and the relay's error then fails
// the connect.
TEST_F(BoreClientTest, WithoutAnySecretTheChallengeIsNotAnswered) {
  std::string first;
  relay->then([&](RelayConnection& c) {
    c.sendFrame("{\"Challenge\": \"" + CHALLENGE + "\"}");
    first = c.readFrame().value_or("");
    c.sendFrame("{\"Error\": \"authentication required\"}");
  });
  auto client = makeClient();
  EXPECT_TRUE(logs.contains("No secret provided and BORE_SECRET environment variable not set"));
  EXPECT_EQ(connect(client), false);
  EXPECT_TRUE(relay->waitScripts());
  EXPECT_EQ(first, "{\"Hello\": 0}");
}

// An empty secret differs from none: it says outright that the relay is open. The relay here
// speaks only after reading Hello, so a client that waited for a challenge would stall until its
// timeout.
TEST_F(BoreClientTest, AnEmptySecretOpensAnOpenRelayWithoutWaitingForAChallenge) {
  std::string first;
  relay->then([&](RelayConnection& c) {
    // An open relay: no challenge, it reads the Hello first.
    first = c.readFrame().value_or("");
    c.sendFrame("{\"Hello\": 9001}");
    c.waitClosed(3000ms);
  });
  auto client = makeClient(1, std::string());
  EXPECT_FALSE(client->hasSecret());
  EXPECT_EQ(connect(client), true);
  EXPECT_EQ(first, "{\"Hello\": 0}");
  EXPECT_TRUE(relay->waitScripts());
}

TEST_F(BoreClientTest, UntrustedCertificateIsRefused) {
  const CertSet& other = certsFor("relay.test.other-ca");  // a CA the client does not trust
  relay.reset();
  relay = std::make_unique<StandInRelay>(other.cert, other.key);
  auto client = makeClient();
  EXPECT_EQ(connect(client), false);
  EXPECT_TRUE(logs.contains("TCP connect failed: SSLError: certificate verify failed")) << logs.all();
}

TEST_F(BoreClientTest, CertificateForAnotherHostIsRefused) {
  const CertSet& other = certsFor("elsewhere.test");
  // Trusts the CA that signed this certificate, which leaves the host name as the only reason to
  // refuse it.
  EnvGuard both("SSL_CERT_FILE", other.ca);
  relay.reset();
  relay = std::make_unique<StandInRelay>(other.cert, other.key);
  auto client = makeClient();
  EXPECT_EQ(connect(client), false);
  EXPECT_TRUE(logs.contains("certificate verify failed")) << logs.all();
}

// Listens after a successful Hello; the stand-in's control script continues with `then`.
std::shared_ptr<std::atomic<bool>> startListening(tunnel::BoreClient& client, tunnel::EventLoop&) {
  // Shared with the callback, so the flag still exists if listening ends only in TearDown, after
  // the test's locals are gone.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  client.listen([ended] { *ended = true; });
  return ended;
}

// Scripts are handed out in the order connections arrive: control, then c1, then c2. The control
// script announces c2 only when stage is 1, after c1 has been seen to close, so the third script
// is sure to serve c2.
TEST_F(BoreClientTest, LocalServerDownClosesThatConnectionAndListeningGoesOn) {
  std::atomic<int> stage{0};
  std::string accept1, accept2;
  std::atomic<bool> firstClosed{false};
  relay->then([&](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 5000}");
    c.sendFrame("{\"Connection\": \"c1\"}");
    waitFor([&] { return stage >= 1; });
    c.sendFrame("\"Heartbeat\"");
    c.sendFrame("{\"Connection\": \"c2\"}");
    // Returning closes the control connection. These options set no reconnectLimit, and the test
    // expects that close to end listening.
    waitFor([&] { return stage >= 2; });
  });
  relay->then([&](RelayConnection& c) {
    accept1 = c.readFrame().value_or("");
    firstClosed = c.waitClosed(5000ms);
    stage = 1;
  });
  relay->then([&](RelayConnection& c) {
    accept2 = c.readFrame().value_or("");
    c.waitClosed(5000ms);
    stage = 2;
  });
  // Nothing listens on this port, so the local side of each data connection is refused.
  auto client = makeClient(freePort());
  ASSERT_EQ(connect(client), true);
  auto ended = startListening(*client, loop);
  EXPECT_TRUE(runUntil(loop, [&] { return stage >= 2; }));
  EXPECT_EQ(accept1, "{\"Accept\": \"c1\"}");
  EXPECT_TRUE(firstClosed);
  EXPECT_EQ(accept2, "{\"Accept\": \"c2\"}");
  EXPECT_TRUE(logs.contains("Local connect error"));
  EXPECT_TRUE(runUntil(loop, [&] { return ended->load(); }));
  EXPECT_TRUE(logs.contains("Control connection closed by server"));
  EXPECT_TRUE(relay->waitScripts());  // the scripts use this test's locals
}

// A data connection passes its own challenge before Accept. Its answer has the role "data" and
// names the public port as a string, unlike the number in Hello.
TEST_F(BoreClientTest, DataConnectionAuthenticatesAndSplicesBothWays) {
  EchoServer echo;
  std::string auth, accept, echoed;
  std::atomic<bool> dataDone{false};
  relay->then([&](RelayConnection& c) {
    c.sendFrame("{\"Challenge\": \"" + CHALLENGE + "\"}");
    c.readFrame();
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    c.sendFrame("{\"Connection\": \"conn-7\"}");
    waitFor([&] { return dataDone.load(); });
  });
  relay->then([&](RelayConnection& c) {
    c.sendFrame("{\"Challenge\": \"" + CHALLENGE + "\"}");
    auth = c.readFrame().value_or("");
    accept = c.readFrame().value_or("");
    std::string payload(100000, 'q');
    // A repeating alphabet rather than one letter, so that lost or reordered pieces change the
    // result: offsets 0 and 26 hold 'a', offset 27 holds 'b'.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    c.sendRaw(payload);
    echoed = c.readBytes(payload.size());
    EXPECT_EQ(echoed, payload);
    c.close();
    dataDone = true;
  });
  auto client = makeClient(echo.port(), std::string("tok"));
  ASSERT_EQ(connect(client), true);
  auto ended = startListening(*client, loop);
  EXPECT_TRUE(runUntil(loop, [&] { return dataDone.load(); }));
  EXPECT_EQ(auth, "{\"Authenticate\": \"" + expectedAnswer("tok") +
                      "\", \"token\": \"tok\", \"role\": \"data\", \"port\": \"41234\"}");
  EXPECT_EQ(accept, "{\"Accept\": \"conn-7\"}");
  EXPECT_EQ(echoed.size(), 100000u);
  // Closing the relay side has to end both directions and the handler, not just the one that saw
  // the close.
  EXPECT_TRUE(runUntil(loop, [&] { return client->runningTasks() == 0; })) << logs.all();
  EXPECT_TRUE(logs.contains("Local service connected at 127.0.0.1:" + std::to_string(echo.port())));
  EXPECT_TRUE(relay->waitScripts());  // the scripts use this test's locals
}

// Several public connections at once, spliced on the control loop (no data loops) or spread over
// data loops; each carries its own bytes both ways, sent before the client reached its local side.
TEST_F(BoreClientTest, ConcurrentDataConnectionsKeepTheirBytesOnAnyNumberOfLoops) {
  constexpr int CONNECTIONS = 6;
  for (std::size_t loops : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE("data loops: " + std::to_string(loops));
    // A new relay per round starts with an empty script queue and a port of its own.
    relay = std::make_unique<StandInRelay>(certs.cert, certs.key);
    MultiEchoServer echo(CONNECTIONS);
    std::atomic<int> matched{0}, finished{0};
    relay->then([&](RelayConnection& c) {
      c.readFrame();
      c.sendFrame("{\"Hello\": 41234}");
      for (int i = 0; i < CONNECTIONS; ++i) c.sendFrame("{\"Connection\": \"c" + std::to_string(i) + "\"}");
      waitFor([&] { return finished == CONNECTIONS; });
    });
    // The connections may arrive in any order. All six scripts are the same and take their
    // identity from the Accept frame they read, so it does not matter which script gets which id.
    for (int i = 0; i < CONNECTIONS; ++i) {
      relay->then([&](RelayConnection& c) {
        auto accept = c.readFrame().value_or("");
        std::string payload(300000, '\0');
        // The k / 4096 term shifts the pattern by one every 4096 bytes, so swapped blocks show up:
        // with a 16-character Accept, offset 4096 holds 53 where it would otherwise hold 52. The
        // ids have equal length, so the size term is the same for all six.
        for (std::size_t k = 0; k < payload.size(); ++k)
          payload[k] = static_cast<char>((k * 7 + accept.size() * 31 + k / 4096) % 251);
        payload.replace(0, accept.size(), accept);  // tells the connections apart
        c.sendRaw(payload);
        // matched is raised before finished, so it is final once the test sees finished reach six.
        if (c.readBytes(payload.size(), 10000ms) == payload) ++matched;
        c.close();
        ++finished;
      });
    }
    auto client = makeClient(echo.port(), std::nullopt, [loops](tunnel::BoreClientOptions& o) { o.dataLoops = loops; });
    ASSERT_EQ(connect(client), true);
    auto ended = startListening(*client, loop);
    EXPECT_TRUE(runUntil(
        loop, [&] { return finished == CONNECTIONS; }, 20000ms))
        << logs.all();
    EXPECT_EQ(matched, CONNECTIONS);
    EXPECT_TRUE(runUntil(loop, [&] { return client->runningTasks() == 0; })) << logs.all();
    EXPECT_TRUE(logs.contains("local→remote-c5 pipe closed after transferring 300000 bytes")) << logs.all();
    bool shutDown = false;
    // Done in every round rather than left to TearDown, because the echo server and the counters
    // last only for one round.
    client->shutdown([&] { shutDown = true; });
    EXPECT_TRUE(runUntil(
        loop, [&] { return shutDown && ended->load(); }, 3000ms));
    EXPECT_TRUE(relay->waitScripts());
  }
}

// While listening, one bad frame must not cost the tunnel. Each is logged or skipped, and the
// Connection that follows is the proof that reading stayed in step with the frame boundaries.
TEST_F(BoreClientTest, GarbageAndOversizedFramesWhileListeningAreSkipped) {
  std::string accept;
  std::atomic<bool> done{false};
  relay->then([&](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    // Sent raw with its own terminator: 2 bytes that are not valid UTF-8, 9 characters and the
    // zero make 12.
    c.sendRaw(std::string("\xff\xfe not json\0", 12));
    c.sendFrame(padded(600));
    c.sendFrame("[1, 2]");
    // Before Hello an Error fails the connect; here it is only logged.
    c.sendFrame("{\"Error\": \"just a warning\"}");
    c.sendFrame("{\"Connection\": \"after-garbage\"}");
    waitFor([&] { return done.load(); });
  });
  relay->then([&](RelayConnection& c) {
    accept = c.readFrame(8000ms).value_or("");
    done = true;
  });
  auto client = makeClient(freePort());
  ASSERT_EQ(connect(client), true);
  auto ended = startListening(*client, loop);
  EXPECT_TRUE(runUntil(
      loop, [&] { return done.load(); }, 10000ms));
  EXPECT_EQ(accept, "{\"Accept\": \"after-garbage\"}");
  EXPECT_TRUE(logs.contains("Frame exceeded MAX_FRAME_LENGTH: 600")) << logs.all();
  // The message is logged in compact form, so the space sent in "[1, 2]" is gone.
  EXPECT_TRUE(logs.contains("Unexpected message: [1,2]"));
  EXPECT_TRUE(logs.contains("Server error: just a warning"));
  EXPECT_FALSE(ended->load());
  EXPECT_TRUE(relay->waitScripts());  // the scripts use this test's locals
}

// The relay would hold both connections for 8 seconds, but the test allows 3, so the end has to
// come from the client.
TEST_F(BoreClientTest, ShutdownEndsListeningAtOnceAndCancelsSplices) {
  EchoServer echo;
  std::atomic<bool> spliced{false}, released{false};
  relay->then([&](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    c.sendFrame("{\"Connection\": \"long\"}");
    c.waitClosed(8000ms);
  });
  relay->then([&](RelayConnection& c) {
    c.readFrame();
    c.sendRaw("ping");
    // The bytes have gone through the echo server and back, so both directions are known to be
    // running before shutdown is called.
    spliced = c.readBytes(4) == "ping";
    released = c.waitClosed(8000ms);
  });
  auto client = makeClient(echo.port());
  ASSERT_EQ(connect(client), true);
  auto ended = startListening(*client, loop);
  ASSERT_TRUE(runUntil(loop, [&] { return spliced.load(); }));
  EXPECT_EQ(client->runningTasks(), 3u);  // the handler and its two splices
  bool shutDown = false;
  client->shutdown([&] { shutDown = true; });
  EXPECT_TRUE(runUntil(
      loop, [&] { return shutDown && ended->load(); }, 3000ms));
  EXPECT_EQ(client->runningTasks(), 0u);
  EXPECT_TRUE(relay->waitScripts());
  // Read only after waitScripts, since the script sets it as its last act.
  EXPECT_TRUE(released);
}

// Reconnection with short waits; counts what the client reports.
struct Reconnection {
  std::atomic<int> lost{0};
  std::vector<std::string> urls;  // touched on the loop only
  // Makes a tweak for makeClient. The limit bounds the whole series of attempts; the short delays
  // of 20 to 100 ms let several attempts fit into a test.
  std::function<void(tunnel::BoreClientOptions&)> options(std::chrono::milliseconds limit) {
    return [this, limit](tunnel::BoreClientOptions& o) {
      o.reconnectLimit = limit;
      o.reconnectFirstDelay = 20ms;
      o.reconnectMaxDelay = 100ms;
      o.onControlLost = [this] { ++lost; };
      o.onReconnected = [this](const std::string& url) { urls.push_back(url); };
    };
  }
};

// The client asks for 41234 again instead of 0, so the public URL survives. The attempt that meets
// a closing relay is not a second loss, so lost stays 1, and the URL is reported although it has
// not changed.
TEST_F(BoreClientTest, LostControlConnectionIsReconnectedOnTheSamePort) {
  Reconnection seen;
  std::string secondHello, accept;
  std::atomic<bool> done{false}, checked{false};
  relay->then([](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    c.close();  // the relay goes away
  });
  relay->then([](RelayConnection& c) { c.close(); });  // and is not back yet
  relay->then([&](RelayConnection& c) {
    secondHello = c.readFrame().value_or("");
    c.sendFrame("{\"Hello\": 41234}");
    c.sendFrame("{\"Connection\": \"after\"}");
    // Held open until the counts are read: closing it now would be a second, real loss.
    waitFor([&] { return checked.load(); });
  });
  relay->then([&](RelayConnection& c) {
    accept = c.readFrame().value_or("");
    done = true;
  });
  auto client = makeClient(freePort(), std::nullopt, seen.options(10s));
  ASSERT_EQ(connect(client), true);
  auto ended = startListening(*client, loop);
  EXPECT_TRUE(runUntil(loop, [&] { return done.load(); })) << logs.all();
  EXPECT_EQ(seen.lost, 1);
  EXPECT_EQ(seen.urls, std::vector<std::string>{"https://41234.relay.test/"});
  EXPECT_EQ(secondHello, "{\"Hello\": 41234}");
  EXPECT_EQ(accept, "{\"Accept\": \"after\"}");  // announcements on the new connection are served
  EXPECT_FALSE(ended->load());
  EXPECT_EQ(client->failure(), nullptr);
  checked = true;
  EXPECT_TRUE(relay->waitScripts());  // the scripts use this test's locals
}

// The old port is asked for first, and only after the relay's Error does the client ask for 0.
// Here that gives 50505, so getTunnelURL must change along with the reported URL.
TEST_F(BoreClientTest, AReconnectionRefusedItsOldPortTakesAnyAndReportsTheNewURL) {
  Reconnection seen;
  std::string refusedHello, secondHello;
  std::atomic<bool> reconnected{false};
  relay->then([](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    c.close();
  });
  relay->then([&](RelayConnection& c) {
    refusedHello = c.readFrame().value_or("");
    c.sendFrame("{\"Error\": \"Port already in use\"}");
    c.waitClosed(3000ms);
  });
  relay->then([&](RelayConnection& c) {
    secondHello = c.readFrame().value_or("");
    c.sendFrame("{\"Hello\": 50505}");
    waitFor([&] { return reconnected.load(); });
  });
  auto client = makeClient(freePort(), std::nullopt, seen.options(10s));
  ASSERT_EQ(connect(client), true);
  auto ended = startListening(*client, loop);
  EXPECT_TRUE(runUntil(loop, [&] { return !seen.urls.empty(); })) << logs.all();
  reconnected = true;
  EXPECT_EQ(refusedHello, "{\"Hello\": 41234}");
  EXPECT_EQ(secondHello, "{\"Hello\": 0}");
  EXPECT_EQ(seen.urls, std::vector<std::string>{"https://50505.relay.test/"});
  EXPECT_EQ(client->getTunnelURL(), "https://50505.relay.test/");
  EXPECT_FALSE(ended->load());
  EXPECT_TRUE(relay->waitScripts());  // the scripts use this test's locals
}

TEST_F(BoreClientTest, RelayThatStaysAwayEndsListeningWithAFailure) {
  Reconnection seen;
  relay->then([](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    c.close();
  });
  auto client = makeClient(freePort(), std::nullopt, seen.options(1s));
  ASSERT_EQ(connect(client), true);
  // The script must have served the first connection before the relay is taken down. The client
  // notices the loss once listening starts.
  ASSERT_TRUE(relay->waitScripts());
  relay.reset();  // nothing listens on the port any more
  auto ended = startListening(*client, loop);
  EXPECT_TRUE(runUntil(loop, [&] { return ended->load(); })) << logs.all();
  EXPECT_EQ(seen.lost, 1);
  EXPECT_TRUE(seen.urls.empty());
  // Must stop the test when null, because rethrowing a null exception_ptr is undefined. An
  // exception of another type escapes the catch below and fails the test.
  ASSERT_NE(client->failure(), nullptr);
  try {
    std::rethrow_exception(client->failure());
  } catch (const tunnel::TunnelConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("could not reconnect within 1 seconds"), std::string::npos) << e.what();
  }
}

TEST_F(BoreClientTest, ShutdownWhileWaitingToReconnectEndsListening) {
  Reconnection seen;
  relay->then([](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    c.close();
  });
  auto client = makeClient(freePort(), std::nullopt, [&](tunnel::BoreClientOptions& o) {
    seen.options(60s)(o);
    // Applied after the shared options so that it wins over their 20 ms. With a 60 second wait,
    // the client is certain to be between attempts when shutdown is called.
    o.reconnectFirstDelay = 60s;
  });
  ASSERT_EQ(connect(client), true);
  auto ended = startListening(*client, loop);
  ASSERT_TRUE(runUntil(loop, [&] { return seen.lost == 1; }));
  bool shutDown = false;
  client->shutdown([&] { shutDown = true; });
  EXPECT_TRUE(runUntil(
      loop, [&] { return shutDown && ended->load(); }, 3000ms));
  // Ending by request is not a failure, unlike running out of the reconnect limit.
  EXPECT_EQ(client->failure(), nullptr);
}

// Draining turns away new work but lets running splices finish. The client closes the control
// connection, while the data connection still carries "last" both ways, and listening ends only
// when that connection is done.
TEST_F(BoreClientTest, DrainClosesTheControlConnectionAndWaitsForDataConnections) {
  EchoServer echo;
  std::atomic<bool> spliced{false}, controlClosed{false}, finish{false};
  relay->then([&](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    c.sendFrame("{\"Connection\": \"busy\"}");
    controlClosed = c.waitClosed(8000ms);
  });
  std::string tail;
  relay->then([&](RelayConnection& c) {
    c.readFrame();
    c.sendRaw("ping");
    spliced = c.readBytes(4) == "ping";
    waitFor([&] { return finish.load(); });
    c.sendRaw("last");  // still carried after the drain began
    tail = c.readBytes(4);
    c.close();
  });
  auto client = makeClient(echo.port());
  ASSERT_EQ(connect(client), true);
  auto ended = startListening(*client, loop);
  ASSERT_TRUE(runUntil(loop, [&] { return spliced.load(); }));
  client->drain(10s);
  ASSERT_TRUE(runUntil(loop, [&] { return controlClosed.load(); }));
  EXPECT_FALSE(ended->load());
  // The handler and its two splices are still alive after the control connection has closed.
  EXPECT_EQ(client->runningTasks(), 3u);
  finish = true;
  EXPECT_TRUE(runUntil(loop, [&] { return ended->load(); })) << logs.all();
  EXPECT_EQ(tail, "last");
  EXPECT_EQ(client->runningTasks(), 0u);
  EXPECT_TRUE(relay->waitScripts());
}

// The data connection stays open but silent, so the 200 ms given to drain runs out and listening
// ends with the splice still there. The shutdown that follows cancels it.
TEST_F(BoreClientTest, DrainGivesUpOnAnIdleDataConnection) {
  EchoServer echo;
  std::atomic<bool> spliced{false};
  relay->then([&](RelayConnection& c) {
    c.readFrame();
    c.sendFrame("{\"Hello\": 41234}");
    c.sendFrame("{\"Connection\": \"idle\"}");
    c.waitClosed(8000ms);
  });
  relay->then([&](RelayConnection& c) {
    c.readFrame();
    c.sendRaw("ping");
    spliced = c.readBytes(4) == "ping";
    c.waitClosed(8000ms);
  });
  auto client = makeClient(echo.port());
  ASSERT_EQ(connect(client), true);
  auto ended = startListening(*client, loop);
  ASSERT_TRUE(runUntil(loop, [&] { return spliced.load(); }));
  client->drain(200ms);
  EXPECT_TRUE(runUntil(
      loop, [&] { return ended->load(); }, 5000ms))
      << logs.all();
  EXPECT_TRUE(logs.contains("idle while draining")) << logs.all();
  // What is left is the runner's to cancel, as it does after listen ends.
  bool shutDown = false;
  client->shutdown([&] { shutDown = true; });
  EXPECT_TRUE(runUntil(
      loop, [&] { return shutDown && client->runningTasks() == 0; }, 3000ms));
  EXPECT_TRUE(relay->waitScripts());
}

TEST_F(BoreClientTest, ConnectTimesOutWhenTheRelayStaysSilent) {
  // Silent for 6 seconds, longer than the 3 second networkTimeout set in makeClient, so the
  // client's own timeout ends the wait.
  relay->then([](RelayConnection& c) { c.waitClosed(6000ms); });
  auto client = makeClient();
  EXPECT_EQ(connect(client), false);
  EXPECT_TRUE(logs.contains("Timed out waiting for response after 3 seconds")) << logs.all();
}

// Built by hand because the address must name a port where nothing listens. The client is still
// added to clients so that TearDown shuts it down.
TEST_F(BoreClientTest, UnreachableRelayFailsConnect) {
  tunnel::BoreClientOptions options;
  options.relayAddress = tunnel::RelayEndpoint{"127.0.0.1", freePort()};
  auto client = std::make_shared<tunnel::BoreClient>("127.0.0.1", 1, "relay.test", 0, std::nullopt, options);
  clients.push_back(client);
  EXPECT_EQ(connect(client), false);
  EXPECT_TRUE(logs.contains("TCP connect failed: ConnectionError")) << logs.all();
}

}  // namespace
}  // namespace qvn::test
