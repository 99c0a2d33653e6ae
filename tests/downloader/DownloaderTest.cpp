#include <gtest/gtest.h>

#include <set>

#include "bases/crypto/Base64.hpp"
#include "bases/downloader/Downloader.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "tests/downloader/TestSupport.hpp"

namespace qvn {
namespace {

using nlohmann::json;
using test::readFile;
using test::ScratchDir;
using test::StandInServer;
using test::writeFile;
namespace fs = std::filesystem;

constexpr const char* UID = "abcd1234";

// The mode is the part the tests vary: its plus-separated words switch WebRTC, encryption and
// upload on, as ResolvesSharingLinksByTheirHeaders shows.
json sharingHeaders(const std::string& mode) {
  return {{"Server", "QVN Server/3.7.0"}, {"QVN-Server", "3.7.0"}, {"QVN-Mode", mode}};
}

// The routes of one share on a sharing server: the page and the download route with ranges.
json shareRoutes(const fs::path& content, const std::string& name, const std::string& mode = "HTTP") {
  json download = {{"bodyFile", content.string()}, {"range", true}, {"headers", sharingHeaders(mode)}};
  // The name goes in unquoted, so a space has to be given percent-encoded, as in
  // "report%20v2.bin".
  download["headers"]["Content-Disposition"] = "attachment; filename=" + name;
  return {{std::string("/") + UID, {{"body", "<html>page</html>"}, {"headers", sharingHeaders(mode)}}},
          {std::string("/") + UID + "/download", download}};
}

// Keeps the order of arrival. The recorded path includes the query string and must match exactly.
std::vector<json> requestsTo(const StandInServer& server, const std::string& method, const std::string& path) {
  std::vector<json> found;
  for (const auto& request : server.requests()) {
    if (request["method"] == method && request["path"] == path) found.push_back(request);
  }
  return found;
}

// The callback holds a pointer to this object, so it must stay in place for as long as a
// Downloader may log.
struct Captured {
  std::vector<std::string> lines;
  downloader::LoggerCallback callback() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  bool has(const std::string& text) const {
    // Looks for the text anywhere within a line, so tests need not repeat whole lines.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& line) { return line.find(text) != std::string::npos; });
  }
};

// Returns a marker instead of failing when nothing is thrown, so the caller's comparison shows
// "<no error>" next to the expected message.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// A data-channel attempt that runs the test's script.
class ScriptedAttempt : public downloader::DataChannelAttempt {
 public:
  using Script = std::function<std::string(const downloader::DataChannelRequest&, downloader::DataChannelContext&)>;
  explicit ScriptedAttempt(Script script) : script_(std::move(script)) {}
  std::string download(const downloader::DataChannelRequest& request,
                       downloader::DataChannelContext& context) override {
    // An exception from the script passes straight to the Downloader; that is how the tests make
    // an attempt fail or be interrupted.
    return script_(request, context);
  }

 private:
  Script script_;
};

class DownloaderTest : public ::testing::Test {
 protected:
  // Must be declared before content and out, whose initializers use it: members are initialized in
  // the order of declaration.
  ScratchDir work;
  fs::path content = work / "content.bin";
  std::string data = test::randomBytes(700000);
  fs::path out = work / "out";
  Captured output;

  void SetUp() override {
    writeFile(content, data);
    fs::create_directory(out);
  }
  std::string link(const StandInServer& server) const { return server.url(std::string("/") + UID); }
  std::string download(const std::string& url, bool resume = false,
                       const std::optional<downloader::Credentials>& credentials = std::nullopt,
                       std::unique_ptr<downloader::DataChannelAttempt> attempt = nullptr) {
    downloader::Downloader downloader(output.callback());
    // Without an attempt the Downloader has no WebRTC path, and a P2P link goes over HTTP.
    if (attempt) downloader.setDataChannelAttempt(std::move(attempt));
    const std::string path = downloader.downloadFile(url, out.string(), credentials, resume);
    downloader.close();
    return path;
  }
};

TEST_F(DownloaderTest, ResolvesSharingLinksByTheirHeaders) {
  struct Case {
    std::string mode;
    bool supportsWebRTC, e2ee, upload;
  };
  for (const Case& c :
       {Case{"P2P", true, false, false}, Case{"HTTP", false, false, false}, Case{"HTTP+E2EE", false, true, false},
        Case{"P2P+E2EE", true, true, false}, Case{"HTTP+E2EE+Upload", false, true, true}}) {
    StandInServer server(shareRoutes(content, "a.bin", c.mode));
    downloader::Downloader downloader(output.callback());
    // The probed link has a trailing slash, a query and a fragment. The slash stays in baseURL,
    // the query is dropped, and the fragment is kept apart in urlFragment.
    const downloader::URLInfo info = downloader.extractURLInfo(link(server) + "/?x=1#frag");
    EXPECT_EQ(info.baseURL, link(server) + "/") << c.mode;
    EXPECT_EQ(info.uid, UID);
    EXPECT_EQ(info.supportsWebRTC, c.supportsWebRTC) << c.mode;
    EXPECT_EQ(info.e2eeEnabled, c.e2ee) << c.mode;
    EXPECT_EQ(info.isUploadMode, c.upload) << c.mode;
    EXPECT_FALSE(info.isGenericURL);
    EXPECT_EQ(info.urlFragment, "frag");
    // The probe goes to the link without its trailing slash.
    EXPECT_EQ(server.requests().front()["path"], std::string("/") + UID);
    EXPECT_EQ(server.requests().front()["method"], "HEAD");
  }
}

// The page itself carries no sharing header here, so one probe of the link is not enough: the mode
// appears first on its download route.
TEST_F(DownloaderTest, ModeOnTheDownloadRouteAloneMarksASharingServer) {
  StandInServer server(json{{std::string("/") + UID, {{"body", "page"}}},
                            {std::string("/") + UID + "/download", {{"headers", {{"QVN-Mode", "P2P"}}}}}});
  downloader::Downloader downloader(output.callback());
  const downloader::URLInfo info = downloader.extractURLInfo(link(server));
  EXPECT_FALSE(info.isGenericURL);
  EXPECT_TRUE(info.supportsWebRTC);
}

TEST_F(DownloaderTest, OtherServersAreGenericAfterOneMoreProbe) {
  StandInServer server(json{{"*", {{"body", "plain"}}}});
  downloader::Downloader downloader(output.callback());
  const std::string url = server.url("/files/x.bin?token=1");
  const downloader::URLInfo info = downloader.extractURLInfo(url);
  EXPECT_TRUE(info.isGenericURL);
  EXPECT_EQ(info.baseURL, url);
  EXPECT_FALSE(info.supportsWebRTC);
  EXPECT_TRUE(info.uid.empty());
  std::vector<std::string> probes;
  for (const auto& r : server.requests())
    probes.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  // The probes run from the most likely sharing link to the plain URL: the link without its query,
  // the download route below it, and at last the URL exactly as given. The query has to survive
  // there, since a generic server may depend on it.
  EXPECT_EQ(probes,
            (std::vector<std::string>{"HEAD /files/x.bin", "HEAD /files/x.bin/download", "HEAD /files/x.bin?token=1"}));
}

TEST_F(DownloaderTest, UnreachableLinkNamesTheAddressAndTheCause) {
  // Relies on nothing listening on port 1 of the loopback address, which makes the system refuse
  // the connection at once.
  EXPECT_EQ(failureOf([&] { download("http://127.0.0.1:1/abcd1234"); }),
            "Failed to connect server 127.0.0.1:1: Connection refused");
}

TEST_F(DownloaderTest, PasswordAndEndedShareAreNoticesWithAdvice) {
  struct Case {
    std::string name;
    json routes;
    std::optional<downloader::Credentials> credentials;
    std::string message;
  };
  // This Server header is what turns a 404 into the statement that a share has ended.
  const json ours = {{"Server", "QVN Server/3.7.0"}};
  const std::vector<Case> cases = {
      {"401", json{{"*", {{"status", 401}}}}, std::nullopt, "This share is password-protected (HTTP 401 Unauthorized)"},
      {"401 wrong password", json{{"*", {{"status", 401}}}}, downloader::Credentials{"qvn", "x"},
       "The password was not accepted (HTTP 401 Unauthorized)"},
      {"404 of our server", json{{"*", {{"status", 404}, {"headers", ours}}}}, std::nullopt,
       "This share has ended (the link answers 404 Not Found)"},
  };
  for (const auto& c : cases) {
    StandInServer server(c.routes);
    std::string message = "<no error>";
    // Catches DownloadNotice alone, so an ordinary error type would fail the test even with the
    // right text. The two 401 cases differ just in whether credentials were sent.
    try {
      download(link(server), false, c.credentials);
    } catch (const downloader::DownloadNotice& notice) {
      message = notice.what();
      EXPECT_FALSE(notice.advice().empty()) << c.name;
    }
    EXPECT_EQ(message, c.message) << c.name;
  }
  // A 404 from any other server is no statement about a share: the link is then fetched as given.
  StandInServer other(json{{"*", {{"status", 404}}}});
  // Only the beginning is compared, as more text may follow the status.
  EXPECT_EQ(failureOf([&] { download(link(other)); }).rfind("Invalid download URL: 404", 0), 0u);
}

TEST_F(DownloaderTest, DownloadsAShareOverHTTP) {
  StandInServer server(shareRoutes(content, "report%20v2.bin", "P2P"));
  const std::string path = download(link(server));
  EXPECT_EQ(fs::path(path), out / "report v2.bin");
  EXPECT_EQ(readFile(path), data);
  // No WebRTC attempt is installed, so a P2P link takes the HTTP path.
  EXPECT_TRUE(output.has("WebRTC not supported, using HTTP download..."));
  const auto gets = requestsTo(server, "GET", std::string("/") + UID + "/download");
  // One GET in total: name and size were learned by HEAD. It carries no Range because the download
  // starts from nothing.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_FALSE(gets[0]["headers"].contains("Range"));
  EXPECT_EQ(gets[0]["headers"]["User-Agent"], downloader::Downloader::USER_AGENT);
}

TEST_F(DownloaderTest, ResumeAppendsFromTheSizeOnDisk) {
  StandInServer server(shareRoutes(content, "a.bin"));
  // The true first bytes of the content, so the final comparison holds only if the rest is
  // appended at the right offset.
  writeFile(out / "a.bin", data.substr(0, 100000));
  const std::string path = download(link(server), true);
  EXPECT_EQ(readFile(path), data);
  const auto gets = requestsTo(server, "GET", std::string("/") + UID + "/download");
  ASSERT_EQ(gets.size(), 1u);
  // Offsets count from 0: with 100000 bytes on disk the first missing byte is number 100000, and
  // the open end asks for the remainder.
  EXPECT_EQ(gets[0]["headers"]["Range"], "bytes=100000-");
  // Sizes are shown in steps of 1000, so 100000 bytes read as 100K.
  EXPECT_TRUE(output.has("Resuming download from 100K / 700K"));
}

TEST_F(DownloaderTest, ResumeOfACompleteFileDownloadsNothing) {
  StandInServer server(shareRoutes(content, "a.bin"));
  writeFile(out / "a.bin", data);
  const std::string path = download(link(server), true);
  EXPECT_EQ(readFile(path), data);
  // The size on disk already equals the announced one, so the metadata request is enough and no
  // data is asked for.
  EXPECT_TRUE(requestsTo(server, "GET", std::string("/") + UID + "/download").empty());
  EXPECT_FALSE(output.has("Resuming download"));
}

TEST_F(DownloaderTest, WithoutResumeAPartialFileIsReplaced) {
  StandInServer server(shareRoutes(content, "a.bin"));
  // Filler that differs from the content, so leftovers of the old file would show up in the
  // comparison.
  writeFile(out / "a.bin", std::string(100000, 'x'));
  const std::string path = download(link(server), false);
  EXPECT_EQ(readFile(path), data);
  const auto gets = requestsTo(server, "GET", std::string("/") + UID + "/download");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_FALSE(gets[0]["headers"].contains("Range"));
}

TEST_F(DownloaderTest, BasicCredentialsGoWithEveryRequest) {
  StandInServer server(shareRoutes(content, "a.bin"));
  // The password has a colon itself. Basic credentials are split at the first colon, so it must go
  // out unescaped.
  download(link(server), false, downloader::Credentials{"qvn", "s3cret:pw"});
  const std::string expected = "Basic " + crypto::base64Encode(std::string("qvn:s3cret:pw"));
  const auto requests = server.requests();
  // At least the probe of the link, the metadata request and the data request. Without this lower
  // bound the loop below could pass on an empty list.
  ASSERT_GE(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request["headers"]["Authorization"], expected) << request["path"];
}

TEST_F(DownloaderTest, FailuresCarryTheirMessages) {
  const std::string downloadPath = std::string("/") + UID + "/download";
  auto withDownloadRoute = [&](const json& changes) {
    json routes = shareRoutes(content, "a.bin");
    // update replaces whole top-level keys and leaves the others: a case that sets "methods" still
    // has the body file and headers of the normal route.
    routes[downloadPath].update(changes);
    return routes;
  };
  struct Case {
    std::string name;
    json routes;
    bool resume;
    std::string message;
  };
  // Cases with resume start from 1000 bytes on disk, hence the 1000 in the "range from 0" message.
  // "short body" announces 800000 bytes for a body of 700000, and "body beyond the size" announces
  // 1000 for the same body. "<longer>" is a marker, not a message: it selects the oversized file
  // and the looser comparison below.
  const std::vector<Case> cases = {
      {"metadata 404", withDownloadRoute({{"methods", {{"HEAD", {{"status", 404}}}}}}), false,
       "File not found or expired"},
      {"metadata 500", withDownloadRoute({{"methods", {{"HEAD", {{"status", 500}}}}}}), false,
       "Failed to get file metadata: HTTP 500"},
      {"data 403", withDownloadRoute({{"methods", {{"GET", {{"status", 403}}}}}}), false,
       "HTTP download failed: HTTP download failed: 403"},
      {"no ranges", withDownloadRoute({{"range", false}}), true,
       "HTTP download failed: Server does not support resume"},
      {"short body", withDownloadRoute({{"methods", {{"HEAD", {{"headers", {{"Content-Length", "800000"}}}}}}}}), false,
       "Download incomplete: 700000 != 800000 bytes"},
      {"range from 0", withDownloadRoute({{"rangeFrom", 0}}), true,
       "HTTP download failed: Server sent bytes from 0 when bytes from 1000 were asked for; nothing was written"},
      {"range of another total", withDownloadRoute({{"rangeTotal", 700005}}), true,
       "HTTP download failed: Server's Content-Range total 700005 differs from the announced size 700000; nothing "
       "was written"},
      {"body beyond the size",
       withDownloadRoute(
           {{"methods",
             {{"HEAD",
               {{"headers", {{"Content-Length", "1000"}, {"Content-Disposition", "attachment; filename=a.bin"}}}}}}}}),
       false, "HTTP download failed: Server sent more than the announced 1000 bytes; the download was stopped there"},
      {"file longer than the item", shareRoutes(content, "a.bin"), true, "<longer>"},
  };
  for (const auto& c : cases) {
    StandInServer server(c.routes);
    // The cases share one output directory, so a file from the previous case must not be taken for
    // a partial download. Removing a missing file is no error.
    fs::remove(out / "a.bin");
    // The longer file has 700005 bytes, 5 more than the item, so it cannot be a beginning of it.
    const std::string partial = c.message == "<longer>" ? data + "extra" : data.substr(0, 1000);
    if (c.resume) writeFile(out / "a.bin", partial);
    const std::string message = failureOf([&] { download(link(server), c.resume); });
    if (c.message == "<longer>") {
      EXPECT_EQ(message.rfind("The existing file ", 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    if (c.resume) {
      // A refused resume has to leave the bytes on disk as they were, since they are what a later
      // attempt would continue from.
      EXPECT_EQ(readFile(out / "a.bin"), partial) << "partial file changed: " << c.name;
    }
    // Nothing beyond the announced size reaches the disk.
    if (c.name == "body beyond the size") {
      EXPECT_EQ(fs::file_size(out / "a.bin"), 1000u);
    }
  }
}

TEST_F(DownloaderTest, ConnectionLostMidBodyIsANetworkErrorAndKeepsThePartialFile) {
  json routes = shareRoutes(content, "a.bin");
  // The server breaks the connection after this many bytes of the body, fewer than it announced.
  routes[std::string("/") + UID + "/download"]["cutAfter"] = 300000;
  StandInServer server(routes);
  const std::string message = failureOf([&] { download(link(server)); });
  EXPECT_EQ(message.rfind("Network error during HTTP download: ", 0), 0u) << message;
  // What arrived before the break is kept, which is the basis of the resume below.
  EXPECT_EQ(readFile(out / "a.bin"), data.substr(0, 300000));

  routes[std::string("/") + UID + "/download"].erase("cutAfter");
  // The routes change on the running server, so the second download uses the same address, as a
  // user repeating the command would.
  server.setRoutes(routes);
  EXPECT_EQ(readFile(download(link(server), true)), data);
}

TEST_F(DownloaderTest, DataChannelAttemptIsUsedUnlessDisabled) {
  StandInServer server(shareRoutes(content, "a.bin", "P2P"));
  std::vector<downloader::DataChannelRequest> seen;
  // A factory, because the Downloader takes ownership of an attempt and this test needs two.
  auto attempt = [&] {
    return std::make_unique<ScriptedAttempt>(
        [&](const downloader::DataChannelRequest& request, downloader::DataChannelContext&) {
          seen.push_back(request);
          return std::string("/via/webrtc");
        });
  };
  // The path returned by the attempt comes back unchanged; no file is needed at that place.
  EXPECT_EQ(download(link(server), false, std::nullopt, attempt()), "/via/webrtc");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].urlInfo.uid, UID);
  EXPECT_EQ(seen[0].connectionTimeout, downloader::Downloader::CONNECTION_TIMEOUT_DEFAULT);
  EXPECT_TRUE(output.has("Attempting WebRTC download..."));
  {
    test::ScopedEnv disable("DISABLE_WEBRTC", "True");
    EXPECT_EQ(readFile(download(link(server), false, std::nullopt, attempt())), data);
    // Still 1: the second attempt was installed but not called, so the variable outranks it.
    EXPECT_EQ(seen.size(), 1u);
  }
}

TEST_F(DownloaderTest, FailedAttemptIsContinuedOverHTTPFromItsBytes) {
  StandInServer server(shareRoutes(content, "a.bin", "P2P"));
  // An odd number, so the fallback cannot rely on the attempt having stopped at an even block
  // boundary.
  const std::size_t written = 123457;
  auto attempt = std::make_unique<ScriptedAttempt>(
      [&](const downloader::DataChannelRequest&, downloader::DataChannelContext& context) -> std::string {
        // The context gives an attempt the same name and size that the HTTP path works with, so
        // both choose the same file.
        const downloader::RemoteMetadata meta = context.remoteMetadata();
        EXPECT_EQ(meta.size, data.size());
        EXPECT_EQ(meta.name, "a.bin");
        const fs::path path = context.chooseOutputPath(meta.name);
        // Nothing is on disk yet and resume was not asked for, so the attempt starts at 0.
        EXPECT_EQ(context.resumePosition(path, meta.size), 0u);
        writeFile(path, data.substr(0, written));
        throw std::runtime_error("channel closed");
      });
  // resume is false here, yet the fallback continues the file: bytes written by the failed attempt
  // belong to this same download, unlike a file left from an earlier run.
  const std::string path = download(link(server), false, std::nullopt, std::move(attempt));
  EXPECT_EQ(path, (out / "a.bin").string());
  EXPECT_EQ(readFile(path), data);
  // The fallback asks only for what the attempt did not write.
  const auto gets = requestsTo(server, "GET", std::string("/") + UID + "/download");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["headers"]["Range"], "bytes=" + std::to_string(written) + "-");
}

TEST_F(DownloaderTest, AttemptFailureWithoutAWorkingFallback) {
  struct Case {
    std::string name;
    bool fallbackDisabled;
    bool shareGone;  // the download route fails too
    std::string message;
  };
  for (const Case& c :
       {Case{"fallback disabled", true, false, "channel closed"},
        Case{"fallback fails", false, true, "Both WebRTC and HTTP downloads failed. WebRTC: channel closed. HTTP: "}}) {
    json routes = shareRoutes(content, "a.bin", "P2P");
    // Fails GET alone; HEAD still answers, so the HTTP path gets past the metadata and fails on
    // the data.
    if (c.shareGone) routes[std::string("/") + UID + "/download"]["methods"] = {{"GET", {{"status", 500}}}};
    StandInServer server(routes);
    // The first case sets the variable to "True"; the second passes nullopt, that is no value, and
    // so runs with the fallback enabled.
    test::ScopedEnv fallback("DISABLE_HTTP_FALLBACK",
                             c.fallbackDisabled ? std::optional<std::string>("True") : std::nullopt);
    auto attempt = std::make_unique<ScriptedAttempt>(
        [](const downloader::DataChannelRequest&, downloader::DataChannelContext&) -> std::string {
          throw std::runtime_error("channel closed");
        });
    const std::string message = failureOf([&] { download(link(server), false, std::nullopt, std::move(attempt)); });
    if (c.fallbackDisabled) {
      EXPECT_EQ(message, c.message) << c.name;
      // With the fallback disabled the attempt's own message comes through unwrapped and no data
      // request is made.
      EXPECT_TRUE(requestsTo(server, "GET", std::string("/") + UID + "/download").empty()) << c.name;
    } else {
      // The cause reported by the HTTP path follows this prefix, so both failures are named in one
      // message.
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    }
  }
}

// An interrupt is a decision to stop, not a failed attempt: it must reach the caller with its type
// intact and without a data request, although the HTTP route would work.
TEST_F(DownloaderTest, InterruptedAttemptIsNotFollowedByHTTP) {
  StandInServer server(shareRoutes(content, "a.bin", "P2P"));
  auto attempt = std::make_unique<ScriptedAttempt>(
      [](const downloader::DataChannelRequest&, downloader::DataChannelContext&) -> std::string {
        throw kernel::UserInterrupt();
      });
  EXPECT_THROW(download(link(server), false, std::nullopt, std::move(attempt)), kernel::UserInterrupt);
  EXPECT_TRUE(requestsTo(server, "GET", std::string("/") + UID + "/download").empty());
}

TEST_F(DownloaderTest, JSONRequestsReturnBodiesAndStatuses) {
  StandInServer server(json{{"/offer", {{"body", R"({"peerId":"p1"})"}}},
                            {"/text", {{"body", "plain words"}}},
                            {"/none", {{"status", 204}}},
                            {"/gone", {{"status", 404}, {"body", "x"}}},
                            {"/broken", {{"status", 500}}},
                            {"/answer", {{"body", "ok"}}}});
  downloader::Downloader downloader(output.callback());
  EXPECT_EQ(downloader.sendHTTPRequest(server.url("/offer")).body, json({{"peerId", "p1"}}));
  // A body that is not JSON comes back as a JSON string instead of an error.
  EXPECT_EQ(downloader.sendHTTPRequest(server.url("/text")).body, json("plain words"));
  const downloader::JSONReply none = downloader.sendHTTPRequest(server.url("/none"));
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.body);
  // A 404 gives a reply without a body, even though the server sent "x"; a 500 in the next check
  // throws. Callers can thus treat a missing route as an answer.
  EXPECT_FALSE(downloader.sendHTTPRequest(server.url("/gone")).body);
  EXPECT_THROW(downloader.sendHTTPRequest(server.url("/broken")), downloader::HttpStatusError);
  const downloader::JSONReply posted =
      downloader.sendHTTPRequest(server.url("/answer"), "POST", json{{"peerId", "p1"}},
                                 downloader.createAuthHeaders(downloader::Credentials{"u", "p"}));
  EXPECT_EQ(posted.body, json("ok"));
  const auto sent = server.requests().back();
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");
  // Parsed before comparing, so spacing and key order of the sent text do not matter.
  EXPECT_EQ(json::parse(sent["body"].get<std::string>()), json({{"peerId", "p1"}}));
  EXPECT_EQ(sent["headers"]["Authorization"], "Basic " + crypto::base64Encode(std::string("u:p")));
  EXPECT_FALSE(sent["headers"].contains("User-Agent"));  // signalling sends the auth headers only
}

TEST_F(DownloaderTest, HeadersAndRouteURLs) {
  downloader::Downloader downloader(output.callback());
  EXPECT_TRUE(downloader.createAuthHeaders(std::nullopt).empty());
  // The caller's "user-agent" replaces the default despite the different case, and keeps the
  // default's spelling and place. The result lists Authorization first, then User-Agent, then the
  // remaining extras.
  const util::HeaderList headers =
      downloader.makeHeaders(downloader::Credentials{"qvn", "pw"}, {{"user-agent", "custom"}, {"X-A", "1"}});
  const util::HeaderList expected = {{"Authorization", "Basic " + crypto::base64Encode(std::string("qvn:pw"))},
                                     {"User-Agent", "custom"},
                                     {"X-A", "1"}};
  EXPECT_EQ(headers, expected);
  // The last argument turns the default User-Agent off; with no credentials and no extras nothing
  // remains.
  EXPECT_TRUE(downloader.makeHeaders(std::nullopt, {}, false).empty());
  // With true the route hangs on the root of the host: "abcd" is dropped from the path before
  // "offer" and the query are added.
  EXPECT_EQ(downloader.buildURL("https://1.relay.test/abcd/", "offer", true, {{"offset", "5"}}),
            "https://1.relay.test/offer?offset=5");
}

TEST_F(DownloaderTest, EmptyHeadBehindCaddyIsRetriedAsGet) {
  json routes = shareRoutes(content, "caddy.bin");
  // Replaces the HEAD answer with an empty one from the proxy; GET on the same route still gives
  // the real headers and data. A length of 0 taken at face value would end in an empty file.
  routes[std::string("/") + UID + "/download"]["methods"] = {
      {"HEAD", {{"headers", {{"Server", "Caddy"}, {"Content-Length", "0"}}}}}};
  StandInServer server(routes);
  EXPECT_EQ(readFile(download(link(server))), data);
  const auto gets = requestsTo(server, "GET", std::string("/") + UID + "/download");
  EXPECT_EQ(gets.size(), 2u);  // the headers-only GET for the metadata, then the data
}

// --- Generic URLs -----------------------------------------------------------------------------

TEST_F(DownloaderTest, GenericURLsFromPythonHttpServerTakeTheirNameFromThePath) {
  const fs::path site = work / "site";
  fs::create_directory(site);
  writeFile(site / "report final.pdf", data);
  // Port 0 lets the system pick a free port, which the banner then names. -u turns off output
  // buffering, so the banner arrives at once through the pipe.
  test::ChildProcess server(
      {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.string(), "0"});
  const std::string banner = server.readLine();  // "Serving HTTP on 127.0.0.1 port N (...) ..."
  const auto at = banner.find(" port ");
  ASSERT_NE(at, std::string::npos) << banner;
  // Skips the six characters of " port "; stoi then reads digits and stops at the space after
  // them.
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(banner.substr(at + 6)));

  const std::string pdf = download(base + "/report%20final.pdf");
  EXPECT_EQ(fs::path(pdf), out / "report final.pdf");
  EXPECT_EQ(readFile(pdf), data);
  EXPECT_TRUE(output.has("⚠️  This is not a Quorvane URL, downloading directly via HTTP (like wget)..."));

  const std::string index = download(base + "/");
  // The URL ends in a slash and offers no file name, so index.html is used. The content is the
  // server's directory listing, which shows the file under its escaped name.
  EXPECT_EQ(fs::path(index), out / "index.html");
  EXPECT_NE(readFile(index).find("report%20final.pdf"), std::string::npos);
}

TEST_F(DownloaderTest, GenericURLsTakeContentDispositionNamesInsideTheOutputDirectory) {
  struct Case {
    std::string disposition, expected;
  };
  // The extended filename* wins over the plain filename, and %E2%82%AC is the UTF-8 form of the
  // euro sign. Paths are cut to their last component after percent-decoding:
  // "..%2F..%2Fescape.txt" has no slash before it is decoded.
  const std::vector<Case> cases = {
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20extended.txt", "€ extended.txt"},
      {"attachment; filename=../../x", "x"},
      {"attachment; filename*=UTF-8''..%2F..%2Fescape.txt", "escape.txt"},
      {"attachment; filename=\"/etc/cron.d/job\"", "job"},
  };
  for (const auto& c : cases) {
    StandInServer server(json{{"/get", {{"body", "hello"}, {"headers", {{"Content-Disposition", c.disposition}}}}}});
    const std::string path = download(server.url("/get"));
    EXPECT_EQ(fs::path(path), out / c.expected) << c.disposition;
    EXPECT_EQ(readFile(path), "hello");
  }
  // Nothing was written beside the output directory.
  std::set<std::string> beside;
  // Lists the parent of the output directory, where a name with ".." in it would have landed; the
  // two entries are those made by SetUp.
  for (const auto& entry : fs::directory_iterator(work.path())) beside.insert(entry.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"content.bin", "out"}));
  std::set<std::string> inside;
  for (const auto& entry : fs::directory_iterator(out)) inside.insert(entry.path().filename().string());
  EXPECT_EQ(inside, (std::set<std::string>{"€ extended.txt", "x", "escape.txt", "job"}));
}

TEST_F(DownloaderTest, GenericURLWithoutAnnouncedSizeTakesItFromTheBody) {
  // HEAD announces a length of 0 while GET serves the 700000 bytes. Here 0 counts as an unknown
  // size, so it must act neither as a limit for the body nor as a sign that the file is complete.
  StandInServer server(
      json{{"/stream",
            {{"bodyFile", content.string()}, {"methods", {{"HEAD", {{"headers", {{"Content-Length", "0"}}}}}}}}}});
  const std::string path = download(server.url("/stream"));
  EXPECT_EQ(readFile(path), data);
}

}  // namespace
}  // namespace qvn
