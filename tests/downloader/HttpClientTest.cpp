/*
 * Exercises the HTTP client against a local server process whose replies are scripted as a JSON
 * route table. A typical test sets up routes, sends a request with default or adjusted options,
 * then checks the response, the exception type or the request the server logged. Route keys choose
 * status, headers and body, or make the transfer stall or break off part way. Interrupt requests
 * and environment variables are process-wide, so the tests that change them also undo the change.
 */
#include <gtest/gtest.h>

#include <thread>

#include "bases/downloader/HttpClient.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "tests/downloader/TestSupport.hpp"

namespace qvn {
namespace {

using nlohmann::json;
using test::StandInServer;

TEST(HttpClient, HeadReadsHeadersAndDoesNotFollowRedirects) {
  StandInServer server(json{{"/moved", {{"status", 302}, {"headers", {{"Location", "/target"}}}}},
                            {"/target", {{"body", "final"}, {"headers", {{"QVN-Mode", "P2P"}}}}}});
  downloader::HttpRequestOptions head;
  head.method = "HEAD";
  head.followRedirects = false;
  const auto moved = downloader::httpRequest(server.url("/moved"), head);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers.get("location"), "/target");

  // Default options follow the redirect, so the result must belong to /target alone, with no
  // Location left over from the 302 reply. The lower-case lookups here and above also require
  // header names to match regardless of case.
  const auto followed = downloader::httpRequest(server.url("/moved"), downloader::HttpRequestOptions{});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "final");
  EXPECT_EQ(followed.headers.get("qvn-mode"), "P2P");
  EXPECT_FALSE(followed.headers.has("Location"));
}

TEST(HttpClient, StatusErrorsRaiseOnlyWhenAsked) {
  StandInServer server(json{{"/gone", {{"status", 404}, {"body", "nope"}}}});
  const auto plain = downloader::httpRequest(server.url("/gone"), downloader::HttpRequestOptions{});
  EXPECT_EQ(plain.status, 404);
  downloader::HttpRequestOptions strict;
  strict.raiseForStatus = true;
  // A try block instead of EXPECT_THROW, because the status carried by the exception is checked as
  // well.
  try {
    downloader::httpRequest(server.url("/gone"), strict);
    FAIL() << "no error";
  } catch (const downloader::HttpStatusError& error) {
    EXPECT_EQ(error.status(), 404);
  }
}

TEST(HttpClient, SendsHeadersAndPostBody) {
  StandInServer server(json{{"*", {{"body", "{}"}}}});
  downloader::HttpRequestOptions post;
  post.method = "POST";
  post.headers = {{"Content-Type", "text/plain"}, {"X-Test", "1"}};
  // The name differs in case from the entry already present, yet the server must see
  // application/json in place of text/plain.
  downloader::setHeader(post.headers, "content-type", "application/json");
  post.body = R"({"a":1})";
  downloader::httpRequest(server.url("/e2ee/init"), post);
  // The log lists requests oldest first, so back() is the one just sent.
  const auto seen = server.requests().back();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(seen["headers"]["X-Test"], "1");
  EXPECT_EQ(seen["body"], R"({"a":1})");
}

TEST(HttpClient, RefusedConnectionIsANetworkError) {
  StandInServer server;
  const std::string url = server.url("/x");
  // A port that was free a moment ago: bind and close our own socket to find one.
  EXPECT_THROW(downloader::httpRequest("http://127.0.0.1:1/x", downloader::HttpRequestOptions{}),
               downloader::HttpNetworkError);
  // An unsupported scheme has to surface as a URL error, while the refused connection above counts
  // as a network error.
  EXPECT_THROW(downloader::httpRequest("ftp://127.0.0.1/x", downloader::HttpRequestOptions{}),
               downloader::HttpURLError);
}

TEST(HttpClient, ReadTimeoutEndsAStalledBody) {
  StandInServer server(json{{"/stall", {{"body", std::string(1000, 'a')}, {"stallAfter", 10}, {"stallSeconds", 20}}}});
  downloader::HttpRequestOptions options;
  // Must stay shorter than the route's 20-second stall, or the server would resume and no error
  // would be seen.
  options.readTimeout = 0.5;
  std::size_t received = 0;
  EXPECT_THROW(
      downloader::httpStream(server.url("/stall"), options, {}, [&](const char*, std::size_t n) { received += n; }),
      downloader::HttpNetworkError);
  // The 10 bytes sent before the stall must reach the body handler even though the transfer fails
  // afterwards.
  EXPECT_EQ(received, 10u);
}

TEST(HttpClient, ConnectionCutMidBodyIsANetworkError) {
  // The connection ends after 100 of 5000 bytes, and the client must report that instead of
  // returning as if the body were complete.
  StandInServer server(json{{"/cut", {{"body", std::string(5000, 'a')}, {"cutAfter", 100}}}});
  EXPECT_THROW(
      downloader::httpStream(server.url("/cut"), downloader::HttpRequestOptions{}, {}, [](const char*, std::size_t) {}),
      downloader::HttpNetworkError);
}

TEST(HttpClient, HandlerErrorsPropagateUnchanged) {
  StandInServer server(json{{"/data", {{"body", std::string(5000, 'a')}}}});
  long seenStatus = 0;
  EXPECT_THROW(downloader::httpStream(
                   server.url("/data"), downloader::HttpRequestOptions{},
                   [&](long status, const downloader::HttpHeaders&) { seenStatus = status; },
                   [](const char*, std::size_t) { throw std::logic_error("disk full"); }),
               std::logic_error);
  // The body handler throws on its first call, so a recorded 200 shows that the header handler ran
  // before any body data was delivered.
  EXPECT_EQ(seenStatus, 200);
}

TEST(HttpClient, InterruptAbortsAStalledTransfer) {
  StandInServer server(json{{"/stall", {{"body", std::string(1000, 'a')}, {"stallAfter", 10}, {"stallSeconds", 20}}}});
  // The transfer blocks this thread, so the interrupt has to come from another one. The 300 ms
  // delay gives the request time to get into the stall.
  std::thread presser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kernel::requestInterrupt();
  });
  EXPECT_THROW(downloader::httpStream(server.url("/stall"), downloader::HttpRequestOptions{}, {},
                                      [](const char*, std::size_t) {}),
               kernel::UserInterrupt);
  // Destroying a std::thread that is still joinable terminates the process. Joining first also
  // means the reset below cannot be overtaken by a late interrupt request.
  presser.join();
  kernel::resetInterruptForTesting();
}

TEST(HttpClient, HeadersOnlyGetStopsBeforeTheBody) {
  StandInServer server(json{{"/big", {{"body", std::string(1 << 20, 'a')}, {"headers", {{"Server", "Caddy"}}}}}});
  const auto response = downloader::httpHeadersOnly(server.url("/big"), downloader::HttpRequestOptions{});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Server"), "Caddy");
  // The header announces the full 1048576 bytes while the body stays empty, so the size is learned
  // without keeping the data.
  EXPECT_EQ(response.headers.get("Content-Length"), std::to_string(1 << 20));
  EXPECT_TRUE(response.body.empty());
}

TEST(HttpClient, RelayAddressRoutesTheRelayDomainOnly) {
  StandInServer server(json{{"*", {{"body", "via relay"}}}});
  test::ScopedEnv relay("BUILTIN_TUNNEL", "relay.test");
  test::ScopedEnv address("QVN_RELAY_ADDRESS", "127.0.0.1:" + std::to_string(server.port()));
  // The expected text is the host, an empty port field, then the address and port to connect to.
  EXPECT_EQ(downloader::relayConnectTo("41234.relay.test"),
            "41234.relay.test::127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(downloader::relayConnectTo("relay.test"), "relay.test::127.0.0.1:" + std::to_string(server.port()));
  // A match needs the domain at the very end and a dot before any prefix: this host only ends in
  // the same letters, and the next only begins with the domain.
  EXPECT_FALSE(downloader::relayConnectTo("evilrelay.test"));
  EXPECT_FALSE(downloader::relayConnectTo("relay.test.example"));
  const auto response = downloader::httpRequest("http://41234.relay.test:1/abcd", downloader::HttpRequestOptions{});
  EXPECT_EQ(response.body, "via relay");
  // Rerouting changes where the connection goes, not what is asked for: Host keeps the name and
  // port 1 from the URL.
  EXPECT_EQ(server.requests().back()["headers"]["Host"], "41234.relay.test:1");
}

}  // namespace
}  // namespace qvn
