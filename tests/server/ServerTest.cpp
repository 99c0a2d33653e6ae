// The server end to end on loopback: routing, headers, ranges, limits, encryption, bad input.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/E2EEManager.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/server/DownloadHandler.hpp"
#include "bases/server/Socket.hpp"
#include "bases/util/Port.hpp"
#include "tests/server/ServerFixture.hpp"

namespace qvn::test {
namespace {

const char* UID = "AbC123xy";
// Makes a bare share link answer with the page; curl, PowerShell or a missing User-Agent get the
// file itself.
const char* BROWSER = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120\r\n";
// The order matters: expectLayout compares this list with the tail of the response headers,
// element by element.
const std::vector<std::string> COMMON = {"Server",     "Last-Modified", "Accept-Ranges", "ETag",
                                         "QVN-Server", "QVN-FileName",  "QVN-FileSize",  "QVN-Mode"};

// Files for one test: dir is the shared folder, base holds the server's own pages. Declare a Share
// before its RunningServer, so that both folders outlive the server. One Share can supply several
// servers, since config() builds a fresh configuration for the same folders.
struct Share {
  TempDir dir;
  TempDir base;
  server::ServerConfig config(const std::string& file) {
    server::ServerConfig c;
    c.directory = dir.path().string();
    c.file = file;
    c.uid = UID;
    c.domain = "example.test";
    c.baseDir = base.path();
    c.cliMode = false;
    c.enableWebRTC = true;
    return c;
  }
  Share() {
    dir.write("ten.bin", "0123456789");
    dir.write("a b#.txt", "hello");
    dir.write("empty.bin", "");
    // A small page with the placeholders and flags the server rewrites; PageSubstitutionsAndFlags
    // checks the results. The other tests rely on it starting with "<html>".
    base.write("static/index.html",
               "<html>{{ STATIC_SERVER }}|?uid=****&x=1|{{ fileName }}|{{ fileSize }}|const DEBUG = false;"
               "const DISABLE_WEBRTC = false;const SERVER_DEBUG = false;</html>");
    base.write("static/assets/sw.js", "self.x=1;");
    base.write("static/sub/page.txt", "sub");
    // Lies inside the base directory but outside static, and must be as unreachable as
    // outside.txt, which lies in the shared folder.
    base.write("secret.txt", "inside base");
    dir.write("outside.txt", "OUTSIDE");
  }
};

// Date right after the status line, the eight common headers last and in order.
void expectLayout(const RawResponse& r) {
  auto names = r.names();
  // Nine is Date plus the eight common headers. The assertion also protects the iterator
  // arithmetic below, since end() - 8 is invalid on a shorter list. It returns from this helper
  // only, so the calling test goes on.
  ASSERT_GE(names.size(), 9u) << r.status;
  EXPECT_EQ(names.front(), "Date") << r.status;
  std::vector<std::string> tail(names.end() - 8, names.end());
  EXPECT_EQ(tail, COMMON) << r.status;
}

// A burst of clients waits in the accept queue instead of having its handshakes dropped.
TEST(Server, TheAcceptQueueHoldsABurstOfClients) {
  // Port 0 lets the system choose a free port; localPort reads it back for the clients.
  util::UniqueFd listener = server::listenLoopback(0);
  tcp_info info{};
  socklen_t length = sizeof info;
  ASSERT_EQ(::getsockopt(listener.get(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  ASSERT_EQ(info.tcpi_sacked, static_cast<unsigned>(server::systemBacklog()));  // a listener's queue limit
  // A precondition of the test: with a smaller queue limit, 100 unaccepted connections could not
  // all wait.
  ASSERT_GE(server::systemBacklog(), 100);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<RawClient>(server::localPort(listener.get())));
  // Each connect above returned once its handshake was done; nobody accepted, so all of them queue.
  ASSERT_EQ(::getsockopt(listener.get(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  EXPECT_EQ(info.tcpi_unacked, 100u);  // a listener's queue length
}

TEST(Server, RoutesByPrefixAndUserAgent) {
  Share share;
  RunningServer server(share.config("ten.bin"));
  auto p = server.port();
  struct Case {
    std::string request;
    int status;
    std::string bodyStart;
  };
  // The id must be a whole path segment, so /AbC123xyx is a 404 and not the share. Without the id,
  // /download and / are forbidden, while /static and /status stay open. PowerShell also calls
  // itself Mozilla but gets the file, so looking for that word alone would be wrong.
  const std::vector<Case> cases = {
      {get("/AbC123xy/download"), 200, "0123456789"},
      {get("/download"), 403, ""},
      {get("/"), 403, ""},
      {get("/AbC123xy", "User-Agent: curl/8.0\r\n"), 200, "0123456789"},
      {get("/AbC123xy"), 200, "0123456789"},
      {get("/AbC123xy/", BROWSER), 200, "<html>"},
      {get("/AbC123xy", "User-Agent: Mozilla/5.0 WindowsPowerShell/5.1\r\n"), 200, "0123456789"},
      {get("/static/index.html"), 200, "<html>"},
      {get("/AbC123xy/static/index.html"), 200, "<html>"},
      {get("/AbC123xyx"), 404, ""},
      {get("/offer"), 404, ""},
      {"HEAD /AbC123xy/status HTTP/1.1\r\n\r\n", 200, ""},
      {"PUT /x HTTP/1.1\r\n\r\n", 501, ""},
      {"POST /AbC123xy/nothing HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 404, "404"},
  };
  for (const auto& c : cases) {
    // The client must know about HEAD: such an answer can announce a length without sending a
    // body, and read() would wait for it. rfind at position 0 is a starts-with test.
    auto r = roundTrip(p, c.request, c.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(r.status, c.status) << c.request;
    // An empty bodyStart compares two empty strings, so those rows check the status and headers
    // only.
    EXPECT_EQ(r.body.substr(0, c.bodyStart.size()), c.bodyStart) << c.request;
    // The 403, 404 and 501 answers carry the same headers as a download, including the name and
    // size of the shared file.
    expectLayout(r);
    EXPECT_EQ(r.header("QVN-FileName"), "ten.bin");
    EXPECT_EQ(r.header("QVN-FileSize"), "10");
    // Follows from enableWebRTC in Share::config; the encrypted tests switch it off and expect
    // HTTP+E2EE.
    EXPECT_EQ(r.header("QVN-Mode"), "P2P");
  }
  auto status = roundTrip(p, "HEAD /AbC123xy/status HTTP/1.1\r\n\r\n", true);
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  EXPECT_EQ(roundTrip(p, get("/status")).body, "{\"error\": null}");
}

TEST(Server, RangesOnATenByteFile) {
  Share share;
  RunningServer server(share.config("ten.bin"));
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  };
  // The last byte of the file is number 9. An end of 100 is therefore cut to 9, while a start of
  // 10 lies past the end and gives 416. Suffix ranges, several ranges and other units are also
  // answered with 416 instead of being ignored and served whole.
  const Case cases[] = {
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},       {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"}, {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-3", 416, "", "bytes */10"},           {"bytes=0-1,4-5", 416, "", "bytes */10"},
      {"pages=1-2", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(server.port(), get("/AbC123xy/download", std::string("Range: ") + c.range + "\r\n"));
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    // header() returns an optional, so a missing Content-Range fails the comparison too.
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
    expectLayout(r);
  }
  // Static pages honour ranges as well: bytes 1 to 4 of "<html>..." are "html".
  auto page = roundTrip(server.port(), get("/static/index.html", "Range: bytes=1-4\r\n"));
  EXPECT_EQ(page.status, 206);
  EXPECT_EQ(page.body, "html");
}

TEST(Server, EmptyFileAndNamesNeedingEncoding) {
  Share share;
  {
    RunningServer server(share.config("empty.bin"));
    auto r = roundTrip(server.port(), get("/AbC123xy/download"));
    EXPECT_EQ(r.status, 200);
    // Without a length, read() takes the body up to the end of the stream, so this request also
    // needs the server to close the connection. The HEAD request below does name the length 0.
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_EQ(r.body, "");
    auto h = roundTrip(server.port(), "HEAD /AbC123xy/download HTTP/1.1\r\n\r\n", true);
    EXPECT_EQ(h.header("Content-Length"), "0");
    // Still 1 after the HEAD request, so only the GET was counted.
    EXPECT_EQ(server->downloadCount(), 1);  // the empty download still counts
  }
  RunningServer server(share.config("a b#.txt"));
  auto r = roundTrip(server.port(), get("/AbC123xy/download"));
  // Both forms of the name are percent-encoded, so the space and the # do not appear raw in the
  // header.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=a%20b%23.txt; filename*=UTF-8''a%20b%23.txt");
  EXPECT_EQ(r.header("QVN-FileName"), "a%20b%23.txt");
}

TEST(Server, BasicAuthentication) {
  Share share;
  auto config = share.config("ten.bin");
  config.authUser = "qvn";
  config.authPassword = "pa:ss";
  RunningServer server(std::move(config));
  // The credentials are right but the scheme is in lower case, which AuthMixin treats as no
  // header, so the server sends its challenge.
  auto challenged = roundTrip(server.port(), get("/AbC123xy/download", "Authorization: basic cXZuOnBhOnNz\r\n"));
  EXPECT_EQ(challenged.status, 401);
  EXPECT_EQ(challenged.body.size(), 80u);
  EXPECT_EQ(challenged.header("WWW-Authenticate"), "Basic realm=\"Quorvane Protected Resource\"");
  expectLayout(challenged);
  // The connection stays open for the retry.
  RawClient c(server.port());
  // A static file needs the password as well, not just the download.
  c.send(get("/static/assets/sw.js"));
  EXPECT_EQ(c.read().status, 401);
  // Sent on the same socket as the refused request; if the server had closed it after the 401,
  // this send or the read after it would fail.
  c.send(get("/AbC123xy/download", "Authorization: Basic cXZuOnBhOnNz\r\n"));
  auto ok = c.read();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "0123456789");
}

// A refused request keeps its connection for the retry; a second length must not make its body the
// next request there.
TEST(Server, AmbiguousBodyLengthsEndTheConnection) {
  Share share;
  auto config = share.config("ten.bin");
  config.authPassword = "secret";
  RunningServer server(std::move(config));
  // 44 bytes that form a complete request. If the server settled on a length of 0, it would leave
  // them in the stream and take them for the next request; with a length of 44 it would consume
  // them as a body.
  const std::string hidden = "GET /AbC123xy/download HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string lengths[] = {
      "Content-Length: 0\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n",
      "Content-Length: " + std::to_string(hidden.size()) + "\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
  };
  for (const auto& framing : lengths) {
    RawClient c(server.port());
    c.send("POST /AbC123xy/complete HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n" + hidden);
    auto r = c.read();
    // The password is set and no credentials are sent, so 400 instead of 401 shows that the
    // framing is judged before the login.
    EXPECT_EQ(r.status, 400) << framing;
    EXPECT_EQ(r.header("Connection"), "close") << framing;
    // closedByServer throws when the time runs out, so a connection left open fails the test
    // through the exception and not through a false result.
    EXPECT_TRUE(c.closedByServer()) << framing;
  }
  // Equal lengths are one length.
  RawClient c(server.port());
  c.send("POST /AbC123xy/complete HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}");
  // The doubled but equal length passes the framing check, and the request gets as far as the
  // missing password.
  EXPECT_EQ(c.read().status, 401);
}

TEST(Server, StaticFilesStayInsideTheBaseDirectory) {
  Share share;
  RunningServer server(share.config("ten.bin"));
  // The link itself lies under static, but its target is in the shared folder, so checking the
  // requested path as text would not be enough.
  std::filesystem::create_symlink(share.dir.path() / "outside.txt", share.base.path() / "static" / "link.txt");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Covers plain and percent-encoded parent steps, a file inside base but outside static, a link
  // that leads out, a file name with a trailing slash and an encoded zero byte. The encoded dots
  // matter because a check made before decoding would not see them. A directory without its
  // trailing slash is redirected.
  const Case cases[] = {
      {"/static/assets/sw.js", 200, "self.x=1;"},
      {"/AbC123xy/static/assets/sw.js", 200, "self.x=1;"},
      {"/../secret.txt", 404, ""},
      {"/secret.txt", 404, ""},
      {"/static/../../outside.txt", 404, ""},
      {"/static/%2e%2e/%2e%2e/outside.txt", 404, ""},
      {"/static/link.txt", 404, ""},
      {"/static/assets/sw.js/", 404, ""},
      {"/static/%00x", 404, ""},
      {"/static/sub", 301, ""},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(server.port(), get(c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Holds apart from the status: no answer, whatever its code, may contain the text of
    // outside.txt.
    EXPECT_EQ(r.body.find("OUTSIDE"), std::string::npos) << c.target;
  }
  auto moved = roundTrip(server.port(), get("/static/sub"));
  EXPECT_EQ(moved.header("Location"), "/static/sub/");
  // The explicit zero tells a client that the redirect is complete, without waiting for the
  // connection to close.
  EXPECT_EQ(moved.header("Content-Length"), "0");
  auto listing = roundTrip(server.port(), get("/static/sub/"));
  EXPECT_NE(listing.body.find("page.txt"), std::string::npos);
  auto file = roundTrip(server.port(), get("/static/assets/sw.js"));
  // A static answer holds two such headers, and header() returns the first. Sending that value
  // back unchanged must give 304, so the comparison has to use the file's own time.
  auto lastModified = file.header("Last-Modified");  // the file's own, before the common one
  ASSERT_TRUE(lastModified);
  auto notModified =
      roundTrip(server.port(), get("/static/assets/sw.js", "If-Modified-Since: " + *lastModified + "\r\n"));
  EXPECT_EQ(notModified.status, 304);
}

TEST(Server, BadInputGetsAnErrorStatus) {
  Share share;
  RunningServer server(share.config("ten.bin"));
  // Far beyond any body the program reads, well inside the body limit.
  std::string deep;
  for (int i = 0; i < 70000; ++i) deep += "{\"a\":";
  // Well-formed JSON, 70000 objects deep: 5 bytes to open and 1 to close a level, plus the inner
  // 1, make 420001 bytes. The server must refuse the depth with 400 instead of descending through
  // it.
  deep += "1" + std::string(70000, '}');
  struct Case {
    std::string raw;
    int status;
  };
  // The rows go from the request line through the headers to the body. [] is valid JSON but still
  // refused, as the route needs an object. The last three rows are framing errors, refused
  // although their bodies would parse.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'b') + "\r\n\r\n", 431},
      {"POST /e2ee/init HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /e2ee/init HTTP/1.1\r\nContent-Length: 5\r\n\r\n{nope", 400},
      {"POST /e2ee/init HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]", 400},
      {"POST /e2ee/init HTTP/1.1\r\nContent-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep, 400},
      {"POST /e2ee/init HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"POST /e2ee/init HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400},
      {"POST /e2ee/init HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(server.port(), c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 40);
    // After bad input the server cannot tell where a next request would begin, so it gives up the
    // connection.
    EXPECT_EQ(r.header("Connection"), "close");
  }
  // Encryption routes of an unencrypted share answer a bare 404.
  auto init = roundTrip(server.port(), "POST /e2ee/init HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  // The malformed bodies above got 400 on this same route, so the body is parsed before the route
  // reports that the share is not encrypted.
  EXPECT_EQ(init.status, 404);
  EXPECT_EQ(init.body, "404");
  // A client that never finishes its head is cut off.
  auto config = share.config("ten.bin");
  // Far below the 10 seconds the client waits in read(), so the 408 arrives before the client
  // gives up. The head sent below lacks its final blank line.
  config.limits.headTimeout = std::chrono::milliseconds(300);
  RunningServer slow(std::move(config));
  RawClient c(slow.port());
  c.send("GET /AbC123xy/download HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(c.read().status, 408);
}

TEST(Server, StopsAfterTheFirstFinishedDownload) {
  Share share;
  // Bigger than every socket buffer between the two ends, so the server notices the early close.
  std::string big(48 * 1024 * 1024 + 17, 'x');
  share.dir.write("big.bin", big);
  auto config = share.config("big.bin");
  config.maxDownloads = 1;
  RunningServer server(std::move(config));
  {
    // A download that breaks off half-way does not count.
    RawClient c(server.port(), 4096);
    c.send(get("/AbC123xy/download"));
    auto r = c.read(false, 1000);
    EXPECT_EQ(r.body.size(), 1000u);
    c.closeNow();
  }
  // Gives the server time to notice the closed connection; checked at once, the count would be 0
  // in any case and prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server->downloadCount(), 0);
  EXPECT_FALSE(server->stop);
  // A ranged download that reaches the end counts.
  auto r = roundTrip(server.port(), get("/AbC123xy/download", "Range: bytes=48000000-\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), big.size() - 48000000);
  // Wait first, then read the count: once start() has returned, the limit of one has taken effect.
  EXPECT_TRUE(server.waitStopped(3000));
  EXPECT_EQ(server->downloadCount(), 1);
}

TEST(Server, SimultaneousDownloadsReachTheLimitOnce) {
  Share share;
  auto config = share.config("ten.bin");
  config.maxDownloads = 2;
  RunningServer server(std::move(config));
  testing::internal::CaptureStdout();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
  // Both requests go out before either answer is read, so the two transfers can overlap.
  for (auto& c : clients) c->send(get("/AbC123xy/download"));
  for (auto& c : clients) EXPECT_EQ(c->read().body, "0123456789");
  EXPECT_TRUE(server.waitStopped(3000));
  // Taken after waitStopped, since the shutdown message is printed by the server and could
  // otherwise be missed.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(server->downloadCount(), 2);
  const std::string message = "Maximum downloads (2) reached. Shutting down server.";
  auto first = out.find(message);
  EXPECT_NE(first, std::string::npos) << out;
  // Searches again behind the first hit: two downloads that finish together must not both announce
  // the limit.
  EXPECT_EQ(out.find(message, first + 1), std::string::npos) << out;
}

TEST(Server, ADownloadThatFindsTheLimitTakenDoesNotComplete) {
  Share share;
  std::string big(48 * 1024 * 1024 + 17, 'x');
  share.dir.write("big.bin", big);
  auto config = share.config("big.bin");
  config.maxDownloads = 1;
  RunningServer server(std::move(config));
  // A slow recipient is under way when a fast one takes the only download.
  RawClient slow(server.port(), 4096);
  slow.send(get("/AbC123xy/download"));
  // Stops after 1000 body bytes and leaves whatever else has arrived in the client's buffer.
  auto started = slow.read(false, 1000);
  ASSERT_EQ(started.status, 200);
  auto fast = roundTrip(server.port(), get("/AbC123xy/download"));
  EXPECT_EQ(fast.body.size(), big.size());
  EXPECT_TRUE(server.waitStopped(3000));
  // readToEnd starts with the bytes still buffered in the client, so the sum is what the slow
  // recipient received in total. It must fall short of the full size, or two people would have the
  // file under a limit of one.
  std::size_t got = started.body.size() + slow.readToEnd();
  EXPECT_LT(got, big.size());
  EXPECT_EQ(server->downloadCount(), 1);
}

TEST(Server, ClaimsHoldTheRemainingDownloads) {
  Share share;
  auto config = share.config("ten.bin");
  config.maxDownloads = 2;
  RunningServer server(std::move(config));
  // Connections without a socket: the server gets just their addresses here, as the identity of
  // whoever holds a claim.
  server::Connection a(util::UniqueFd(), "a"), b(util::UniqueFd(), "b"), c(util::UniqueFd(), "c");
  EXPECT_TRUE(server->claimDownload(&a));
  EXPECT_TRUE(server->claimDownload(&b));
  EXPECT_FALSE(server->claimDownload(&c));  // both downloads are spoken for
  server->releaseClaim(&a);                 // a's transfer broke off
  // Releasing a's claim freed one place; b and c now hold both.
  EXPECT_TRUE(server->claimDownload(&c));
  server->doAfterDownload(&b);
  // One download is finished and c still claims the other, 1 + 1 = 2, so nothing is left for a.
  // Counting finished downloads alone would wrongly let it in.
  EXPECT_FALSE(server->claimDownload(&a));
  // One of two downloads is done; an open claim does not stop the server, only the second finished
  // download does.
  EXPECT_FALSE(server->stop);
  server->doAfterDownload(&c);
  EXPECT_TRUE(server.waitStopped(3000));
  EXPECT_EQ(server->downloadCount(), 2);
}

TEST(Server, TimeoutStopsTheServerInTime) {
  Share share;
  auto config = share.config("ten.bin");
  config.timeout = 1;
  // Taken before the server exists, so the measured time includes the server's whole wait.
  auto begin = std::chrono::steady_clock::now();
  RunningServer server(std::move(config));
  EXPECT_TRUE(server.waitStopped(5000));
  auto took = std::chrono::steady_clock::now() - begin;
  // Leaves 50 ms of slack below the one-second timeout; the upper bound is the 5 seconds of
  // waitStopped.
  EXPECT_GE(took, std::chrono::milliseconds(950));
}

TEST(Server, ShutdownFromAnotherThreadEndsStart) {
  Share share;
  auto s = server::createServer(share.config("ten.bin"));
  std::thread stopper([&] {
    // Lets start() get under way first, so that the call interrupts a running server.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->shutdown();
    s->shutdown();  // a second call returns at once
  });
  s->start();
  // The thread uses s by reference, and destroying a thread that was not joined would terminate
  // the process.
  stopper.join();
  EXPECT_TRUE(s->stop);
}

TEST(Server, InterruptLeavesStart) {
  Share share;
  auto config = share.config("ten.bin");
  // Atomic because the helper thread writes it while the server reads it through
  // config.interrupted. It is declared before s and so outlives the server that refers to it.
  std::atomic<bool> flag{false};
  config.interrupted = [&] { return flag.load(); };
  auto s = server::createServer(std::move(config));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag = true;
  });
  EXPECT_THROW(s->start(), server::ServerInterrupted);
  t.join();
}

TEST(Server, ErrorFlagMakesStartFail) {
  Share share;
  auto s = server::createServer(share.config("ten.bin"));
  // Both flags are set before start(), so it has no reason to wait; error is what turns an
  // ordinary stop into a ServerFailure.
  s->error = true;
  s->stop = true;
  EXPECT_THROW(s->start(), server::ServerFailure);
}

// A layer's hook sees the start of every download and may refuse it.
class RefusingLayer : public server::HandlerLayer {
 public:
  // HEAD and GET have separate tables, so a path that answers both is entered twice. The entries
  // refer to the handler by reference and are stored in that same handler's maps.
  void setupRoutes(server::DownloadHandler& handler) override {
    handler.headPathMap["/shutdown"] = [&handler](const server::QueryMap&) { handler.handleForbiddenHead(); };
    handler.getPathMap["/shutdown"] = [&handler](const server::QueryMap&) { handler.sendBytes("bye"); };
  }
  void startDownload(server::DownloadHandler&, std::uint64_t, server::HandlerBelow&) override {
    // Throws without calling the layer below, so the handler's own start hook does not run. The
    // server turns PermissionError into the 403 that the test expects.
    throw server::PermissionError("no");
  }
};

TEST(Server, LayersExtendRoutesAndHooks) {
  Share share;
  auto config = share.config("ten.bin");
  // with() returns the extended chain, so its result has to be assigned.
  config.handlerChain = server::HandlerChain().with(std::make_shared<RefusingLayer>());
  RunningServer server(std::move(config));
  EXPECT_EQ(roundTrip(server.port(), get("/AbC123xy/download")).status, 403);
  EXPECT_EQ(roundTrip(server.port(), get("/shutdown")).status, 403);  // a new protected path
  EXPECT_EQ(roundTrip(server.port(), get("/AbC123xy/shutdown")).body, "bye");
  // A download refused in its start hook is not counted.
  EXPECT_EQ(server->downloadCount(), 0);
}

TEST(Server, EncryptedRangesAreCutFromTheOneCiphertextStream) {
  Share share;
  std::string content;
  for (int i = 0; i < 600000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  share.dir.write("e.bin", content);
  auto config = share.config("e.bin");
  config.e2eeEnabled = true;
  config.enableWebRTC = false;
  RunningServer server(std::move(config));
  auto full = roundTrip(server.port(), get("/AbC123xy/download"));
  // Ciphertext and plaintext have the same length because the tags travel by a route of their own.
  // Content-Length and ranges can therefore use the plain file size.
  ASSERT_EQ(full.body.size(), content.size());
  EXPECT_NE(full.body, content);
  EXPECT_EQ(full.header("QVN-Mode"), "HTTP+E2EE");
  // 599999 is the last byte of the file and gives a part of a single byte.
  for (const char* range : {"bytes=1000-", "bytes=1000-300000", "bytes=262144-", "bytes=599999-"}) {
    auto part = roundTrip(server.port(), get("/AbC123xy/download", std::string("Range: ") + range + "\r\n"));
    ASSERT_EQ(part.status, 206) << range;
    // substr(6) skips "bytes=", and stoull stops at the dash, so "bytes=1000-300000" gives 1000.
    auto start = std::stoull(std::string(range).substr(6));
    // A part must equal the same stretch of the full download. If the stream were encrypted anew
    // from the range's start, an interrupted download could not be resumed.
    EXPECT_EQ(part.body, full.body.substr(start, part.body.size())) << range;
  }
  auto tags = roundTrip(server.port(), get("/e2ee/tags?start=0&count=100"));
  // Indexes start at 0, so index 2 means that the 600000 bytes were split into at least three
  // chunks.
  EXPECT_NE(tags.body.find("\"chunkIndex\": 2"), std::string::npos) << tags.body;
  auto bad = roundTrip(server.port(), get("/e2ee/tags?count=0"));
  EXPECT_EQ(bad.status, 400);
  auto manifest = roundTrip(server.port(), get("/e2ee/manifest"));
  // Compared as exact text, including key order and spaces. keyInLink is absent in this mode.
  EXPECT_EQ(manifest.body, "{\"e2eeEnabled\": true, \"filename\": \"e.bin\", \"filesize\": 600000, \"chunkSize\": " +
                               std::to_string(server->e2eeManager->chunkSize()) + "}");
  auto missing = roundTrip(server.port(), "POST /AbC123xy/e2ee/init HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.reason, "Missing publicKey");
}

// With the key in the link nothing on the way can be handed the key: the exchange is refused with
// and without the prefix, while the routes that carry no key keep serving.
TEST(Server, KeyInTheLinkRefusesTheKeyExchange) {
  Share share;
  share.dir.write("e.bin", std::string(300000, 'k'));
  crypto::CryptoInterface crypto;
  const std::string pem = crypto.serializeRSAPublicKey(crypto.generateRSAKeyPair(2048).publicKey);
  // A genuine key in a valid request: the first case accepts this very body with 200, so the 403
  // in the second can only come from the mode.
  const std::string body = nlohmann::json{{"publicKey", pem}}.dump();
  struct Case {
    bool keyInLink;
    int initStatus;
    bool linkManifest;
  };
  for (const Case c : {Case{false, 200, false}, Case{true, 403, true}}) {
    auto config = share.config("e.bin");
    // Encryption is left off in the link case, so e2eeKeyInLink alone must switch it on; the
    // QVN-Mode check below depends on that.
    config.e2eeEnabled = !c.keyInLink;
    config.e2eeKeyInLink = c.keyInLink;
    config.enableWebRTC = false;
    RunningServer server(std::move(config));
    const std::string key = server->e2eeManager->linkKey();
    for (const char* path : {"/e2ee/init", "/AbC123xy/e2ee/init"}) {
      auto init = roundTrip(server.port(), std::string("POST ") + path +
                                               " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body);
      EXPECT_EQ(init.status, c.initStatus) << path;
      if (c.keyInLink) {
        // The refusal must not carry the key either, not even wrapped.
        EXPECT_EQ(init.body.find("wrappedContentKey"), std::string::npos) << init.body;
      }
    }
    auto full = roundTrip(server.port(), get("/AbC123xy/download"));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.header("QVN-Mode"), "HTTP+E2EE");
    auto tags = roundTrip(server.port(), get("/e2ee/tags?start=0&count=100"));
    EXPECT_EQ(tags.status, 200);
    EXPECT_NE(tags.body.find("\"chunkIndex\": 1"), std::string::npos) << tags.body;
    auto manifest = roundTrip(server.port(), get("/e2ee/manifest"));
    EXPECT_EQ(manifest.status, 200);
    // Compares two truth values: the manifest names keyInLink as true in the link case and must
    // not do so in the other.
    EXPECT_EQ(manifest.body.find("\"keyInLink\": true") != std::string::npos, c.linkManifest) << manifest.body;
    // The link key must not turn up in any of these three answers, in either mode.
    for (const auto* r : {&tags, &manifest, &full}) EXPECT_EQ(r->body.find(key), std::string::npos);
  }
}

TEST(Server, PageSubstitutionsAndFlags) {
  Share share;
  auto config = share.config("ten.bin");
  // The configuration says no WebRTC, so the first page shows the query overriding it and the
  // second shows the configuration's own value.
  config.enableWebRTC = false;
  RunningServer server(std::move(config));
  auto page = roundTrip(server.port(), get("/static/index.html?webrtc=maybe&debug=server"));
  // The whole text "uid=****" gives way to the bare id, while the parameter after it stays.
  EXPECT_NE(page.body.find("|?AbC123xy&x=1|ten.bin|10|"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("const DISABLE_WEBRTC = false;"), std::string::npos);  // the query decided
  // debug=server sets SERVER_DEBUG and leaves DEBUG alone; debug=1 below does the reverse.
  EXPECT_NE(page.body.find("const SERVER_DEBUG = true;"), std::string::npos);
  EXPECT_NE(page.body.find("const DEBUG = false;"), std::string::npos);
  auto relayOnly = roundTrip(server.port(), get("/static/index.html?debug=1"));
  EXPECT_NE(relayOnly.body.find("const DISABLE_WEBRTC = true;"), std::string::npos);
  EXPECT_NE(relayOnly.body.find("const DEBUG = true;"), std::string::npos);
  EXPECT_NE(relayOnly.body.find("const SERVER_DEBUG = false;"), std::string::npos);
  EXPECT_EQ(relayOnly.header("Content-type"), "text/html");
}

// The page's two scripts: the sharing server's own copies stand in when no static server is
// configured or the configured one cannot deliver, so an encrypted share opens with loopback only.
TEST(Server, ProxiedScriptsFallBackToTheBundledCopies) {
  Share share;
  share.base.write("static/js/E2EE.js", "export const bundled = 1;");
  share.base.write("static/js/ProgressServiceWorker.js", "self.bundled = 1;");
  // A port that was just found free, so connecting to it should be refused quickly instead of
  // running into a long timeout.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(util::getAvailablePort());
  struct Case {
    const char* label;
    std::optional<std::string> staticServer;
  };
  for (const Case& c : {Case{"unset", std::nullopt}, Case{"unreachable", unreachable}}) {
    SCOPED_TRACE(c.label);
    if (c.staticServer) {
      ::setenv("STATIC_SERVER", c.staticServer->c_str(), 1);
      // The address is read once per process: this case needs a process of its own (as under ctest).
      ASSERT_EQ(kernel::staticServer(), *c.staticServer);
    } else {
      ::unsetenv("STATIC_SERVER");
    }
    // Created after the environment is set, and anew for each case.
    RunningServer server(share.config("ten.bin"));
    auto script = roundTrip(server.port(), get("/static/js/E2EE.js"));
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body, "export const bundled = 1;");
    EXPECT_EQ(script.header("Content-Type").value_or(""), "text/javascript; charset=utf-8");
    // Asked for under the share's id this time; both forms of the path must reach the bundled
    // copy.
    auto worker = roundTrip(server.port(), get("/AbC123xy/static/js/ProgressServiceWorker.js"));
    EXPECT_EQ(worker.status, 200);
    EXPECT_EQ(worker.body, "self.bundled = 1;");
    // The request is a GET, but passing true makes the client stop after the headers. "export
    // const bundled = 1;" has 25 characters.
    EXPECT_EQ(roundTrip(server.port(), get("/static/js/E2EE.js"), true).header("Content-Length"), "25");
  }
  // Without a bundled copy an unreachable static server is still an error of the proxy.
  std::filesystem::remove(share.base.path() / "static/js/E2EE.js");
  RunningServer server(share.config("ten.bin"));
  // 502 and not 404, because the configured static server failed to deliver and no local copy was
  // left to stand in.
  EXPECT_EQ(roundTrip(server.port(), get("/static/js/E2EE.js")).status, 502);
  ::unsetenv("STATIC_SERVER");
}

TEST(Server, DebugLogRouteExistsOnlyWhenSwitchedOn) {
  Share share;
  const std::string body =
      R"({"category": "NET", "message": "hello", "timestamp": "t1", "sessionId": "0123456789abc"})";
  const std::string post =
      "POST /debug/log HTTP/1.1\r\nUser-Agent: TestAgent\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  {
    ::unsetenv("JS_LOG_TO_SERVER_DEBUG");
    // Needs a scope of its own, so that this server is gone before the variable changes; the
    // second server is created after it.
    RunningServer server(share.config("ten.bin"));
    EXPECT_EQ(roundTrip(server.port(), post).status, 404);
  }
  ::setenv("JS_LOG_TO_SERVER_DEBUG", "True", 1);
  RunningServer server(share.config("ten.bin"));
  testing::internal::CaptureStdout();
  auto first = roundTrip(server.port(), post);
  // The same request again: its message must be logged a second time, its User-Agent line must
  // not.
  auto second = roundTrip(server.port(), post);
  std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("JS_LOG_TO_SERVER_DEBUG");
  EXPECT_EQ(first.body, "{\"status\": \"success\"}");
  EXPECT_EQ(second.status, 200);
  // The session id is shortened to its first eight characters, 0123456789abc to 01234567.
  const std::string line = "[t1] [CLIENT-DEBUG] [NET] [Session:01234567] hello";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find(line, out.find(line) + 1), std::string::npos) << out;
  const std::string agent = "[CLIENT-DEBUG] [INFO] [Session:01234567] User-Agent: TestAgent";
  auto seen = out.find(agent);
  EXPECT_NE(seen, std::string::npos) << out;
  EXPECT_EQ(out.find(agent, seen + 1), std::string::npos) << out;  // once per session id
}

}  // namespace
}  // namespace qvn::test
