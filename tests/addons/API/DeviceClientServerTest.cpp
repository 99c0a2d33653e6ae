// The device client against a stand-in service on loopback (signing_server.py), which verifies each
// signature with its own ECDSA and BLAKE2b and answers with what it saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "addons/API/DefaultAPIHandler.hpp"
#include "addons/API/DeviceAPIHandler.hpp"

// POSIX leaves it to the program to declare environ. It has to stand at global scope: inside qvn
// it would name a different variable from the C library's.
extern char** environ;

namespace qvn {
namespace {

namespace fs = std::filesystem;
using addons::api::DefaultAPIHandler;
using addons::api::DeviceAPIHandler;
using ::testing::HasSubstr;

// The stand-in service, one per test suite.
class StandInService {
 public:
  // Starts the script with the public key and the path where it is to leave its port. The process
  // id in the file name keeps test processes running side by side apart.
  explicit StandInService(const std::string& publicKey) {
    portFile_ = fs::temp_directory_path() / ("qvn-signing-server-" + std::to_string(::getpid()));
    // A file left by an earlier process with the same id would otherwise hand waitForBaseURL a
    // stale port.
    fs::remove(portFile_);
    const std::string script = std::string(QVN_SOURCE_ROOT) + "/tests/addons/API/signing_server.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, publicKey, portFile_.string()};
    // posix_spawn takes mutable pointers ended by a null. They point into argv's strings, so argv
    // must stay alive and unchanged until the call returns.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // A failed spawn leaves the id unspecified; zero marks that there is no child to wait for or
    // signal.
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = 0;
  }
  ~StandInService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove(portFile_);
  }
  // The base URL once the server listens; empty when it did not start within the deadline.
  std::string waitForBaseURL() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(portFile_);
      std::string port;
      // Extraction fails while the file is absent or empty, and the loop then tries again.
      if (in >> port && !port.empty()) return "http://127.0.0.1:" + port;
      // WNOHANG returns 0 while the child runs and its id once it has exited, so a script that
      // dies at start ends the wait at once instead of after 20 seconds.
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

 private:
  pid_t pid_ = 0;
  fs::path portFile_;
};

// Shares one key pair and one service among the tests of the suite. The service is given the
// public key and the clients the private one, so a request verifies only if the client signed what
// the service received.
class DeviceClientServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = crypto::CryptoInterface().generateKeyPair();
    service_ = std::make_unique<StandInService>(keys_.publicKey);
    baseURL_ = service_->waitForBaseURL();
  }
  static void TearDownTestSuite() { service_.reset(); }
  // A fatal failure here skips the test body, so a service that did not start is reported as such
  // and not as a string of connection errors.
  void SetUp() override { ASSERT_FALSE(baseURL_.empty()) << "the stand-in service did not start"; }

  static DeviceAPIHandler client() {
    return DeviceAPIHandler(baseURL_, DeviceCredentials{.sessionToken = "v3.public.session",
                                                        .deviceId = "00112233445566778899aabbccddeeff",
                                                        .privateKey = keys_.privateKey,
                                                        .crypto = crypto::CryptoInterface(),
                                                        .serverTime = 1700000000});
  }

  static inline crypto::ECKeyPair keys_;
  static inline std::unique_ptr<StandInService> service_;
  static inline std::string baseURL_;
};

// Checks the service's own account of the request. The path is expected without its query, which
// tests compare separately.
void expectSigned(const nlohmann::json& seen, const std::string& method, const std::string& path) {
  EXPECT_EQ(seen["method"], method);
  EXPECT_EQ(seen["path"], path);
  EXPECT_EQ(seen["verified"], true) << seen.dump();
  EXPECT_EQ(seen["fresh"], true);
  EXPECT_EQ(seen["authorization"], "Bearer v3.public.session");
  EXPECT_EQ(seen["contentType"], "application/json");
}

TEST_F(DeviceClientServerTest, SignedGetWithQueryParameters) {
  auto device = client();
  // Query values travel as text, with true written "True" as Python does. The service reports a
  // list per name because a name may occur more than once.
  const auto seen = device.get("upload", {{"size", 123}, {"e2ee", true}});
  expectSigned(seen, "GET", "/api/upload");
  EXPECT_EQ(seen["query"], (nlohmann::json{{"size", {"123"}}, {"e2ee", {"True"}}}));
  EXPECT_EQ(seen["bodyLength"], 0);
  // An empty namespace drops the "/api" prefix, and a query written into the endpoint stays out of
  // the reported path.
  expectSigned(device.get("/version?format=json", {}, ""), "GET", "/version");
}

TEST_F(DeviceClientServerTest, SignedPostsBelowAndAboveTheWholeHashLimit) {
  auto device = client();
  // The JSON around the string adds about 30 bytes, so 10 and 200 stay under 256 bytes in all
  // while 300 and 5000 go over. Past that, the hash covers just 128 bytes at each end.
  for (const std::size_t size : {std::size_t{10}, std::size_t{200}, std::size_t{300}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    // The accented letter makes the test fail if the signed text and the sent body escape
    // non-ASCII characters differently.
    const nlohmann::json body = {{"usage", std::string(size, 'u')}, {"name", "caf\u00e9"}};
    const auto seen = device.post("tunnel/relay.test/usage", {}, body);
    expectSigned(seen, "POST", "/api/tunnel/relay.test/usage");
    EXPECT_GT(seen["bodyLength"].get<std::size_t>(), size);
  }
  // A text body is signed as it is.
  const auto text =
      device.post("device/login", {}, std::nullopt, "api", false,
                  RequestOptions{.body = std::string(400, 't'), .headers = {{"Content-Type", "text/plain"}}});
  // expectSigned does not fit here, as it insists on the JSON content type.
  EXPECT_EQ(text["verified"], true);
  EXPECT_EQ(text["contentType"], "text/plain");  // the caller's header wins
}

TEST_F(DeviceClientServerTest, SignedPutOfRawBytes) {
  auto device = client();
  // 256 is exactly two 128-byte ends and 257 the first size with a byte between them; 0 checks
  // that an empty body is still signed.
  for (const std::size_t size : {std::size_t{0}, std::size_t{256}, std::size_t{257}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    std::string chunk(size, '\0');
    // A running alphabet instead of one repeated letter, so a hash taken one byte off would not
    // match.
    for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>('a' + i % 26);
    const auto seen = device.put("upload/chunk/1", chunk);
    expectSigned(seen, "PUT", "/api/upload/chunk/1");
    EXPECT_EQ(seen["bodyLength"], size);
  }
}

TEST_F(DeviceClientServerTest, RefusalsMapToTheServicesErrors) {
  auto device = client();
  // Written as try and catch because the message and status are checked too; an exception of
  // another type escapes and fails the test.
  try {
    device.get("refused");
    ADD_FAILURE() << "401 accepted";
  } catch (const UnauthenticatedError& e) {
    // The text raiseMapped gives for a body that is not a JSON object; "Request failed" below is
    // for an object without a message.
    EXPECT_STREQ(e.what(), "HTTP 401 error");
    EXPECT_EQ(e.statusCode(), 401);
  }
  try {
    device.post("forbidden", {}, nlohmann::json{{"a", 1}});
    ADD_FAILURE() << "403 accepted";
  } catch (const UnauthorizedError& e) {
    EXPECT_STREQ(e.what(), "Server key rotated");
    EXPECT_EQ(e.statusCode(), 403);
    EXPECT_EQ((*e.response())["message"], "Server key rotated");
  }
  try {
    device.get("bad");
    ADD_FAILURE() << "400 accepted";
  } catch (const UnauthenticatedError& e) {
    EXPECT_STREQ(e.what(), "Request failed");
    EXPECT_EQ(e.statusCode(), 400);
  }
  try {
    device.get("broken");
    ADD_FAILURE() << "500 accepted";
  } catch (const HTTPStatusError& e) {
    // A 500 is not turned into a refusal, so the status, body and headers all stay within the
    // caller's reach.
    EXPECT_EQ(e.status(), 500);
    EXPECT_THAT(e.response().body, HasSubstr("internal"));
    EXPECT_EQ(e.response().headers.get("Content-Type"), "application/json");
  }
  // The plain client leaves every status error as it is.
  DefaultAPIHandler plain(baseURL_);
  EXPECT_THROW(plain.get("forbidden"), HTTPStatusError);
}

TEST_F(DeviceClientServerTest, TransportFailuresKeepTheirKind) {
  DefaultAPIHandler plain(baseURL_);
  // These failures have no HTTP status to map; each must surface as its own exception type so that
  // callers can tell them apart.
  EXPECT_THROW(plain.get("notjson"), ResponseDecodingError);
  EXPECT_THROW(plain.get("slow", {}, "api", RequestOptions{.timeout = RequestTimeout{5, 0.5}}), RequestTimeoutError);
  EXPECT_THROW(plain.get("cut"), RequestProtocolError);
  // TLS spoken to a plain HTTP port.
  std::string tlsURL = baseURL_;
  // Replaces the four characters of "http" and keeps the host and port, so the TLS handshake
  // reaches the plain HTTP server.
  tlsURL.replace(0, 4, "https");
  EXPECT_THROW(DefaultAPIHandler(tlsURL).get("upload"), RequestTLSError);
  // A port nobody listens on: this test's server is stopped for it.
  EXPECT_THROW(DefaultAPIHandler("http://127.0.0.1:1").get("upload"), RequestConnectionError);
}

TEST_F(DeviceClientServerTest, FormPostWithPageTokenKeepsTheCookie) {
  DefaultAPIHandler plain(baseURL_);
  // The last argument asks for the page's form token. The post then carries that token as a field,
  // together with the page's cookie and a Referer.
  const auto seen = plain.post("user/login", {{"email", "a@b.test"}}, std::nullopt, "", true);
  EXPECT_EQ(seen["form"]["csrfmiddlewaretoken"], nlohmann::json({"page-token-1"}));
  EXPECT_EQ(seen["form"]["email"], nlohmann::json({"a@b.test"}));
  EXPECT_EQ(seen["cookie"], "csrftoken=cookie-1");
  EXPECT_EQ(seen["referer"], baseURL_ + "/user/login");

  // The flag is still set, but this page yields no token: the form goes out without one, and
  // without the Referer.
  const auto without = plain.post("user/plain", {{"email", "a@b.test"}}, std::nullopt, "", true);
  EXPECT_FALSE(without["form"].contains("csrfmiddlewaretoken"));
  EXPECT_TRUE(without["referer"].is_null());
  EXPECT_TRUE(without["cookie"].is_null());  // a one-off post: the page's cookie stays behind
}

}  // namespace
}  // namespace qvn
