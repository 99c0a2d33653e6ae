// The push upload and its transport against a service on loopback that checks what arrives: both
// chunk forms with their checksums and context, retries and fail-fast, a pause and a resume that
// sends only the missing chunks, encryption data at commit, the resume refusals, the readiness check,
// and the transport's faults (a peer that stops reading, a reset, an abort).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "addons/API/DefaultAPIHandler.hpp"
#include "addons/Upload/ChunkPlan.hpp"
#include "addons/Upload/PullUpload.hpp"
#include "addons/Upload/PushUpload.hpp"
#include "addons/Upload/UploadAPIHandler.hpp"
#include "app/api/RequestError.hpp"
#include "app/upload/UploadErrors.hpp"
#include "bases/crypto/Crc32c.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/util/AsciiText.hpp"
#include "tests/addons/Upload/LoopbackPeer.hpp"
#include "tests/addons/Upload/TestStorage.hpp"
#include "tests/kernel/KernelTestSupport.hpp"
#include "tests/kernel/LogCapture.hpp"

namespace qvn::addons::upload {
namespace {

namespace fs = std::filesystem;
using test::LoopbackPeer;
using test::PeerReply;
using test::PeerRequest;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const test::TempDir& storage() { return test::uploadTestStorage(); }

class PrintedLines {
 public:
  PrintedLines() {
    kernel::setPrintSink([this](std::string_view line, bool) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~PrintedLines() { kernel::setPrintSink({}); }
  int count(const std::string& part) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  int starting(const std::string& part) {
    std::lock_guard lock(mutex);
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(part, 0) == 0; }));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

std::map<std::string, std::string> queryOf(const std::string& target) {
  std::map<std::string, std::string> query;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return query;
  std::string rest = target.substr(mark + 1);
  for (std::size_t start = 0; start <= rest.size();) {
    auto end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(start, end - start);
    std::replace(pair.begin(), pair.end(), '+', ' ');
    const auto eq = pair.find('=');
    if (eq != std::string::npos)
      query[util::percentDecode(pair.substr(0, eq))] = util::percentDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return query;
}

// Multipart field values and the file part.
std::map<std::string, std::string> formOf(const PeerRequest& request) {
  std::map<std::string, std::string> form;
  const std::string type = request.headers.at("content-type");
  const std::string mark = "--" + type.substr(type.find("boundary=") + 9);
  std::size_t pos = 0;
  while ((pos = request.body.find(mark, pos)) != std::string::npos) {
    pos += mark.size();
    if (request.body.compare(pos, 2, "--") == 0) break;
    const auto headEnd = request.body.find("\r\n\r\n", pos);
    const std::string head = request.body.substr(pos, headEnd - pos);
    const auto nameAt = head.find("name=\"") + 6;
    std::string name = head.substr(nameAt, head.find('"', nameAt) - nameAt);
    const auto next = request.body.find("\r\n" + mark, headEnd);
    form[name] = request.body.substr(headEnd + 4, next - headEnd - 4);
    pos = next;
  }
  return form;
}

// The upload routes as the program expects them, keeping what arrives.
struct Service {
  std::mutex mutex;
  std::string method = "POST";
  std::uint64_t chunkSize = MIB;
  int fail500 = 0;             // chunk answers with 500 this many times (-1: always)
  std::set<int> mismatchOnce;  // chunks whose first checksum reply is wrong
  int processing = 0;          // readiness answers "processing" this many times first
  std::string endpoint;        // announced chunk endpoint (an absolute one, as a store's); empty: "upload"
  std::map<int, std::string> chunks;
  std::vector<int> chunkOrder;
  std::vector<std::string> contexts;
  std::vector<PeerRequest> chunkRequests;
  nlohmann::json commit;
  std::map<std::string, std::string> ended;

  PeerReply chunk(const PeerRequest& r) {
    int k = 0;
    std::string data, checksum, context;
    if (r.method == "PUT") {
      k = std::stoi(r.headers.at("x-upload-chunk-index"));
      checksum = r.headers.at("x-upload-checksum");
      context = r.headers.count("x-upload-context") ? r.headers.at("x-upload-context") : "";
      data = r.body;
    } else {
      auto form = formOf(r);
      k = std::stoi(form["chunkIndex"]);
      checksum = form["checksum"];
      context = form["context"];
      data = form["file"];
    }
    chunkRequests.push_back(r);
    contexts.push_back(context);
    if (fail500 != 0) {
      if (fail500 > 0) --fail500;
      return {500, R"({"success": false, "message": "boom"})"};
    }
    const std::string ours = std::to_string(crypto::crc32c(data));
    if (ours != checksum) return {400, R"({"success": false, "message": "bad checksum"})"};
    chunks[k] = data;
    chunkOrder.push_back(k);
    if (mismatchOnce.erase(k)) return {200, nlohmann::json{{"success", true}, {"checksum", "1"}}.dump()};
    return {200, nlohmann::json{{"success", true}, {"checksum", ours}, {"context", "ctx-2"}, {"chunk", k}}.dump()};
  }

  PeerReply operator()(const PeerRequest& r) {
    std::lock_guard lock(mutex);
    const std::string path = r.target.substr(0, r.target.find('?'));
    auto q = queryOf(r.target);
    if (path == "/api/upload") {
      return {200, nlohmann::json{{"success", true},
                                  {"uid", q["uid"]},
                                  {"retentionPeriod", q["t"]},
                                  {"fileName", q["filename"]},
                                  {"fileSize", std::stoull(q["size"])},
                                  {"chunkSize", chunkSize},
                                  {"commit", "commit"},
                                  {"method", method},
                                  {"endpoint", endpoint.empty() ? std::string("upload") : endpoint},
                                  {"context", "ctx-1"}}
                       .dump()};
    }
    if (path == "/upload") return chunk(r);
    if (path == "/commit") {
      commit = nlohmann::json::parse(r.body);
      return {};
    }
    if (path == "/api/upload/end") {
      ended = q;
      return {200,
              nlohmann::json{{"success", true}, {"link", "http://x/0." + q["uid"] + "?until=2030_01_02-03_04"}}.dump()};
    }
    if (path == "/api/upload/valid") {
      if (processing > 0) {
        --processing;
        return {200, R"({"success": true, "status": "processing"})"};
      }
      return {200, R"({"success": true, "status": "ok"})"};
    }
    return {404, R"({"success": false, "message": "no route"})"};
  }

  std::string assembled() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& [k, data] : chunks) all += data;
    return all;
  }
};

// A loopback port nothing listens on (bound by the OS, then released).
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The query of a pre-signed store URL: a credential that no text may show.
const std::string PRESIGNED = "?X-Amz-Credential=AKIDQVNTEST&X-Amz-Signature=5ec4e75160a7u4e#part";

std::string randomBytes(std::size_t n) {
  std::mt19937 generator(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

class PushUploadTest : public ::testing::Test {
 protected:
  PushUploadTest() : peer([this](const PeerRequest& r) { return service(r); }) {
    settings.initialRetryDelaySeconds = 0;
    settings.retryJitterSeconds = 0;
    settings.serverReadyWaitSeconds = 0;
  }
  void SetUp() override { file = work.path() / "data.bin"; }
  void write(std::size_t size) { test::writeFile(file, content = randomBytes(size)); }

  std::unique_ptr<PushUpload> upload(bool e2ee = false) {
    UploadClients clients{std::make_shared<api::DefaultAPIHandler>(peer.url()),
                          std::make_shared<api::DefaultAPIHandler>(peer.url())};
    auto push = std::make_unique<PushUpload>(std::string("SN-1"), e2ee, clients, settings, peer.url());
    push->setSleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
    return push;
  }
  std::shared_ptr<UploadResult> run(PushUpload& push, std::optional<int> pause = std::nullopt) {
    reader = reader::build(file.string());
    const auto reply = push.tell("abcd1234", file.string(), "6 hours", std::nullopt, *reader);
    EXPECT_EQ(reply.value("success", false), true) << reply.dump();
    return push.execute(reply, file.string(), pause);
  }

  Service service;
  LoopbackPeer peer;
  kernel::UploadSettings settings;
  test::TempDir work;
  fs::path file;
  std::string content;
  std::unique_ptr<reader::SourceReader> reader;
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(PushUploadTest, MultipartChunksArriveWholeWithChecksumsAndContext) {
  write(5 * MIB + 123);
  PrintedLines printed;
  auto push = upload();
  const auto result = run(*push);
  ASSERT_TRUE(result->success) << result->message;
  EXPECT_EQ(result->link, "http://x/0.abcd1234?until=2030_01_02-03_04");
  EXPECT_EQ(service.assembled(), content);
  EXPECT_EQ(service.chunks.size(), 6u);
  // The announcement's context goes with every request until a reply replaces it.
  EXPECT_THAT(service.contexts, Contains("ctx-1"));
  for (const auto& c : service.contexts) EXPECT_TRUE(c == "ctx-1" || c == "ctx-2") << c;
  ASSERT_EQ(service.commit["uploadResponses"].size(), 6u);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(service.commit["uploadResponses"][k - 1]["chunk"], k);
  EXPECT_EQ(service.commit["context"], "ctx-2");
  EXPECT_FALSE(service.commit.contains("e2ee"));
  EXPECT_EQ(service.ended["totalChunks"], "6");
  EXPECT_EQ(service.ended["mode"], "push");
  EXPECT_EQ(printed.count("Progress: 6/6 chunks."), 1);
  EXPECT_FALSE(fs::exists(ResumeTracker(file.string(), content.size()).stateFile()));
}

TEST_F(PushUploadTest, RawPutCarriesTheHeaders) {
  service.method = "put";
  file = work.path() / "a b é.bin";
  write(2 * MIB);
  auto push = upload();
  const auto result = run(*push);
  ASSERT_TRUE(result->success) << result->message;
  EXPECT_EQ(service.assembled(), content);
  const auto& first = service.chunkRequests.front();
  EXPECT_EQ(first.method, "PUT");
  EXPECT_EQ(first.headers.at("x-upload-filename"), "a%20b%20%C3%A9.bin");
  EXPECT_EQ(first.headers.at("x-upload-uid"), "abcd1234");
  EXPECT_EQ(first.headers.at("x-upload-t"), "6 hours");
  EXPECT_EQ(first.headers.at("x-upload-serial"), "SN-1");
  EXPECT_EQ(first.headers.at("x-upload-size"), std::to_string(2 * MIB));
  EXPECT_EQ(first.headers.at("x-upload-total-chunks"), "2");
  EXPECT_EQ(first.headers.at("content-type"), "application/octet-stream");
  EXPECT_TRUE(first.headers.count("x-upload-context"));
}

TEST_F(PushUploadTest, AChunkFailingEveryAttemptCancelsTheUpload) {
  service.fail500 = -1;
  write(3 * MIB);
  settings.concurrencyOverride = 1;
  PrintedLines printed;
  auto push = upload();
  const auto result = run(*push);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->message, "Upload cancelled due to chunk failure");
  EXPECT_EQ(printed.count("Retrying chunk #1 (attempt "), 4);
  EXPECT_EQ(printed.starting("Upload cancelled due to chunk 1 failure: Chunk #1 FAILED PERMANENTLY"), 1);
  EXPECT_EQ(printed.starting("Chunk #1 FAILED PERMANENTLY after 5 attempts. Last error: HTTP error 500 for chunk 1"),
            1);
  EXPECT_EQ(printed.count("Chunk #1 attempt 5 failed (FINAL): HTTP error 500 for chunk 1 after"), 1);
  // Fail-fast: the chunks after the failed one are never sent.
  EXPECT_EQ(service.chunkRequests.size(), 5u);
  EXPECT_TRUE(service.commit.is_null());
}

TEST_F(PushUploadTest, TransientFailuresAndAChecksumMismatchAreRetried) {
  service.fail500 = 2;
  service.mismatchOnce = {3};
  write(4 * MIB);
  PrintedLines printed;
  auto push = upload();
  const auto result = run(*push);
  ASSERT_TRUE(result->success) << result->message;
  EXPECT_EQ(service.assembled(), content);
  EXPECT_EQ(printed.count("Checksum mismatch for chunk 3"), 1);
  EXPECT_EQ(printed.count("Retrying chunk #"), 3);
}

TEST_F(PushUploadTest, PauseThenResumeSendsOnlyTheMissingChunks) {
  write(10 * MIB);
  settings.concurrencyOverride = 1;
  {
    PrintedLines printed;
    auto push = upload();
    try {
      run(*push, 50);
      FAIL() << "not paused";
    } catch (const PauseUploadError& e) {
      EXPECT_DOUBLE_EQ(e.percentage(), 50.0);
      EXPECT_EQ(e.completedChunks(), 5);
      EXPECT_EQ(e.totalChunks(), 10);
      EXPECT_STREQ(e.what(), "Upload paused at 50.0% (5/10 chunks completed)");
    }
    EXPECT_EQ(printed.count("Pause requested at 50.0%, allowing in-flight chunks to complete..."), 1);
  }
  const std::vector<int> before = service.chunkOrder;
  ASSERT_GE(before.size(), 5u);
  ASSERT_LT(before.size(), 10u);
  // Another retention is refused, then the same one continues.
  auto refused = upload();
  reader = reader::build(file.string());
  EXPECT_THROW(refused->resume(file.string(), "1 day", *reader), UploadParameterMismatchError);
  auto encrypted = upload(true);
  const auto asEncrypted = encrypted->resume(file.string(), "6 hours", *reader);
  try {
    encrypted->execute(asEncrypted, file.string(), std::nullopt);
    FAIL() << "an unencrypted upload resumed encrypted";
  } catch (const ResumeValidationError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot resume upload for data.bin: original upload was not encrypted. Resume without "
                 "--e2ee flag to continue the unencrypted upload");
  }
  PrintedLines printed;
  auto push = upload();
  const auto description = push->resume(file.string(), "6 hours", *reader);
  EXPECT_EQ(printed.count("Resuming upload: " + std::to_string(before.size()) + "/10 chunks already completed"), 1);
  const auto result = push->execute(description, file.string(), std::nullopt);
  ASSERT_TRUE(result->success) << result->message;
  EXPECT_EQ(service.assembled(), content);
  EXPECT_EQ(service.chunkOrder.size(), 10u);  // each chunk sent once over both runs
  EXPECT_EQ(service.commit["uploadResponses"].size(), 10u);
}

TEST_F(PushUploadTest, EncryptedChunksAndTheCommitBlock) {
  write(3 * MIB + 5);
  PrintedLines printed;
  auto push = upload(true);
  const auto result = run(*push);
  ASSERT_TRUE(result->success) << result->message;
  EXPECT_EQ(service.assembled().size(), content.size());
  EXPECT_NE(service.assembled(), content);
  const auto& e2ee = service.commit["e2ee"];
  ASSERT_EQ(e2ee["tags"].size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e2ee["tags"][i]["chunkIndex"], i);
  EXPECT_EQ(e2ee["chunkSize"], MIB);
  EXPECT_EQ(e2ee["filesize"], content.size());
  EXPECT_EQ(e2ee["filename"], "data.bin");
  EXPECT_EQ(e2ee["nonceBase"].get<std::string>().size(), 16u);
  EXPECT_EQ(service.ended["e2ee"], "True");
  EXPECT_EQ(printed.count("Encryption Key: "), 1);
  EXPECT_EQ(printed.count("⚠️  IMPORTANT: ENCRYPTION KEY"), 1);
}

TEST_F(PushUploadTest, ReadinessWaitsWhileProcessing) {
  service.processing = 3;
  write(MIB);
  auto push = upload();
  ASSERT_TRUE(run(*push)->success);
  EXPECT_EQ(sleeps.size(), 3u);
}

TEST_F(PushUploadTest, APresignedEndpointsQueryIsNeverPrintedOrLogged) {
  service.endpoint = "http://127.0.0.1:" + std::to_string(closedPort()) + "/bucket/item/part-1" + PRESIGNED;
  settings.maxRetriesPerChunk = 2;
  write(MIB);
  PrintedLines printed;
  test::LogCapture transport("UploadTransport");
  auto push = upload();
  const auto result = run(*push);
  EXPECT_FALSE(result->success);
  std::string all;
  for (const auto& line : printed.lines) all += line + "\n";
  // The failure still names where it went.
  EXPECT_THAT(all, HasSubstr("Connection error for chunk 1 after"));
  EXPECT_THAT(all, HasSubstr("/bucket/item/part-1)"));
  for (const std::string secret : {"AKIDQVNTEST", "5ec4e75160a7u4e", "X-Amz-", "#part"}) {
    EXPECT_THAT(all, Not(HasSubstr(secret)));
    EXPECT_THAT(transport.all(), Not(HasSubstr(secret)));
    EXPECT_THAT(result->message, Not(HasSubstr(secret)));
  }
}

TEST_F(PushUploadTest, AnEmptySourceIsRefused) {
  write(0);
  auto push = upload();
  reader = reader::build(file.string());
  nlohmann::json reply = {
      {"success", true}, {"uid", "u"}, {"retentionPeriod", "6 hours"}, {"fileName", "data.bin"}, {"fileSize", 0}};
  EXPECT_EQ(push->execute(reply, file.string(), std::nullopt)->message, "Missing required upload parameters");
}

TEST(PullUploadRefusals, EncryptionAndPause) {
  UploadClients clients{std::make_shared<api::DefaultAPIHandler>("http://127.0.0.1:9"),
                        std::make_shared<api::DefaultAPIHandler>("http://127.0.0.1:9")};
  PullUpload encrypted(std::string("SN"), true, clients, {});
  EXPECT_THROW(
      {
        try {
          encrypted.execute({{"success", true}}, "f", std::nullopt);
        } catch (const E2EENotSupportedError& e) {
          EXPECT_STREQ(e.what(), "E2E encryption is not supported for PullUpload");
          throw;
        }
      },
      E2EENotSupportedError);
  PullUpload plain(std::string("SN"), false, clients, {});
  EXPECT_THROW(plain.execute({{"success", true}}, "f", 50), PauseNotSupportedError);
  const auto result = plain.execute({{"success", true}, {"fileName", "f"}, {"fileSize", 3}}, "f", std::nullopt);
  EXPECT_TRUE(result->success);
  EXPECT_TRUE(result->requestHandler != nullptr);
  PushUpload push(std::string("SN"), true, clients, {});
  const auto fallback = push.createFallbackStrategy();
  EXPECT_EQ(fallback->strategyName(), "PullUpload");
  EXPECT_THROW(fallback->execute({{"success", true}}, "f", std::nullopt), E2EENotSupportedError);
  // Refused before the service hears of it.
  test::TempDir dir;
  test::writeFile(dir / "f", "abc");
  const auto reader = reader::build((dir / "f").string());
  EXPECT_THROW(fallback->tell("u", (dir / "f").string(), "6 hours", std::string("http://l/u"), *reader),
               E2EENotSupportedError);
}

// The transport on its own.
TransportRequest bigPut(const LoopbackPeer& peer, const std::string& body) {
  TransportRequest request;
  request.method = "PUT";
  request.url = peer.url("/upload");
  request.body = std::vector<std::string_view>{body};
  request.timeout = RequestTimeout{600, 600};
  return request;
}

TEST(StallResilientTransport, AStalledPeerIsAbandonedAfterTheStallTimeOut) {
  LoopbackPeer peer([](const PeerRequest&) { return PeerReply{}; }, test::PeerConduct::NeverRead);
  const UploadAPIHandler client(std::nullopt, 1500, peer.url());
  const std::string body(64 * MIB, 'x');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(client.send(bigPut(peer, body)), RequestError);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The read time-out (600 s) never came into it: the stall time-out ended each of the two tries.
  EXPECT_LT(seconds, 60.0);
  EXPECT_EQ(peer.connections(), 2);
}

TEST(StallResilientTransport, AResetIsRetriedOnceOnlyWithTheWorkaround) {
  const std::string body(256 * 1024, 'x');
  {
    LoopbackPeer peer([](const PeerRequest&) { return PeerReply{}; }, test::PeerConduct::ResetAfterHead);
    const UploadAPIHandler client(std::nullopt, 5000, peer.url());
    EXPECT_THROW(client.send(bigPut(peer, body)), RequestError);
    EXPECT_EQ(peer.connections(), 2);
  }
  test::ScopedEnv off("UPLOAD_ENABLE_TLS12_WORKAROUND", "0");
  LoopbackPeer peer([](const PeerRequest&) { return PeerReply{}; }, test::PeerConduct::ResetAfterHead);
  const UploadAPIHandler client(std::nullopt, 5000, peer.url());
  EXPECT_THROW(client.send(bigPut(peer, body)), RequestError);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(StallResilientTransport, TheAbortCheckStopsATransfer) {
  LoopbackPeer peer([](const PeerRequest&) { return PeerReply{}; }, test::PeerConduct::NeverRead);
  const UploadAPIHandler client(std::nullopt, 600000, peer.url());
  const std::string body(64 * MIB, 'x');
  auto request = bigPut(peer, body);
  const auto started = std::chrono::steady_clock::now();
  request.abort = [started] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300); };
  EXPECT_THROW(client.send(request), TransferAborted);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(StallResilientTransport, APresignedQueryStaysOutOfErrorsAndLogs) {
  struct Case {
    std::string name;
    test::PeerConduct conduct;
    PeerReply reply;
    bool listening;
    std::string shown;  // what the error text says about the endpoint
  };
  const std::vector<Case> cases = {
      {"refused by the store",
       test::PeerConduct::Answer,
       {403, "<Error>AccessDenied</Error>", "application/xml"},
       true,
       "403 error for url: "},
      {"not JSON", test::PeerConduct::Answer, {200, "<html>hi</html>", "text/html"}, true, "the answer of "},
      {"reset, retried", test::PeerConduct::ResetAfterHead, {}, true, "("},
      {"nothing listening", test::PeerConduct::Answer, {}, false, "("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture transport("UploadTransport");
    test::LogCapture handler("UploadAPIHandler");
    const PeerReply reply = c.reply;
    LoopbackPeer peer([reply](const PeerRequest&) { return reply; }, c.conduct);
    const std::string base = c.listening ? peer.url() : "http://127.0.0.1:" + std::to_string(closedPort());
    const UploadAPIHandler client(std::nullopt, 5000, base);
    const std::string body(256 * 1024, 'x');  // the request only points at it
    TransportRequest request = bigPut(peer, body);
    request.url = base + "/bucket/part-7" + PRESIGNED;
    std::string text;
    try {
      client.send(request);
      ADD_FAILURE() << "no error";
    } catch (const RequestError& e) {
      text = e.what();
    }
    EXPECT_THAT(text, HasSubstr(c.shown + base + "/bucket/part-7"));
    const std::string logs = transport.all() + handler.all();
    for (const std::string secret : {"AKIDQVNTEST", "5ec4e75160a7u4e", "X-Amz-", "#part"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
      EXPECT_THAT(logs, Not(HasSubstr(secret)));
    }
    if (c.conduct == test::PeerConduct::ResetAfterHead) {
      EXPECT_THAT(logs, HasSubstr("Retrying PUT " + base + "/bucket/part-7 after a transport failure"));
    }
    if (c.reply.body == "<html>hi</html>") {
      EXPECT_THAT(logs, HasSubstr("JSON decode error for PUT " + base));
    }
  }
}

TEST(StallResilientTransport, AnHtmlAnswerIsADecodingError) {
  LoopbackPeer peer([](const PeerRequest&) { return PeerReply{200, "<html>hi</html>", "text/html"}; });
  const UploadAPIHandler client(std::nullopt, 5000, peer.url());
  EXPECT_THROW(client.send(bigPut(peer, "abc")), ResponseDecodingError);
}

}  // namespace
}  // namespace qvn::addons::upload
