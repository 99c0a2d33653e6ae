/*
 * Checks the kernel's logging from the outside: what reaches stderr, what a dictionary
 * configuration writes to a file, and what is posted over HTTP to the service named by SENTRY_DSN.
 * The reporting tests run a small HTTP server on a loopback port, point the variable at it, and
 * then create a logger, since the variable must be set by the time getLogger starts reporting.
 * Records then travel from the logger through ErrorReporter to the server's thread, which stores
 * each raw request for the test to wait for and inspect. Logging state is shared by the whole
 * process, so the fixture resets it around each test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bases/kernel/ErrorReporter.hpp"
#include "bases/kernel/Logging.hpp"
#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn {
namespace {

using test::ScopedEnv;
using ::testing::HasSubstr;

// Every test starts from the program's start-up logging state.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::resetLoggingForTests(); }
  // Resets afterwards too, so levels, handlers and reporting set up by the last test do not carry
  // over to tests that do not use this fixture.
  void TearDown() override { kernel::resetLoggingForTests(); }
};
using LoggingConfigTest = LoggingTest;
using ErrorReportingTest = LoggingTest;

TEST_F(LoggingTest, NothingReachesTheConsoleWithoutALevel) {
  ::testing::internal::CaptureStderr();
  auto logger = kernel::getLogger("Quiet");
  logger->error("should stay silent");
  logger->critical("also silent");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(kernel::hasConsoleHandler());
}

TEST_F(LoggingTest, ConsoleLinesCarryTimeLevelAndLoggerName) {
  auto logger = kernel::getLogger("Console");
  // The logger already exists when the level is set, so this covers updating existing loggers;
  // LaterLogger below covers one created afterwards.
  kernel::configureGlobalLogLevel(spdlog::level::info);
  ::testing::internal::CaptureStderr();
  logger->debug("hidden below the level");
  logger->info("shown");
  logger->warn("warned");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // regex_match must cover the whole captured text, so the debug line would fail the test if it
  // were printed. The pattern also fixes the comma before the milliseconds and the name WARNING
  // for warn.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] Console: shown\n)"
                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[WARNING\] Console: warned\n)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;

  kernel::configureGlobalLogLevel(spdlog::level::debug);
  ::testing::internal::CaptureStderr();
  kernel::getLogger("LaterLogger")->debug("now visible");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[DEBUG] LaterLogger: now visible"));
  EXPECT_EQ(kernel::globalLogLevel(), spdlog::level::debug);
}

TEST_F(LoggingTest, LevelNamesParseCaseInsensitively) {
  // CRITICAL is refused as a level name although spdlog has such a level, so a caller must handle
  // nullopt for it just as for an unknown word.
  const std::vector<std::pair<std::string, std::optional<spdlog::level::level_enum>>> cases = {
      {"debug", spdlog::level::debug}, {"INFO", spdlog::level::info}, {"Warning", spdlog::level::warn},
      {"error", spdlog::level::err},   {"CRITICAL", std::nullopt},    {"verbose", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(kernel::parseLogLevel(name), expected) << name;
}

TEST_F(LoggingConfigTest, DictionaryConfigurationWritesToAFileWithItsFormat) {
  test::TempDir dir;
  const auto file = dir / "qvn.log";
  const nlohmann::json config = {
      {"version", 1},
      {"formatters", {{"short", {{"format", "%(levelname)s|%(name)s|%(message)s"}}}}},
      {"handlers", {{"file", {{"class", "logging.FileHandler"}, {"filename", file.string()}, {"formatter", "short"}}}}},
      {"loggers", {{"Chatty", {{"level", "DEBUG"}, {"handlers", {"file"}}, {"propagate", false}}}}},
      {"root", {{"level", "ERROR"}, {"handlers", nlohmann::json::array()}}},
  };
  kernel::applyLoggingConfig(config);
  // Chatty's own DEBUG level lets this through despite the ERROR root. The percent sign must come
  // out unchanged even though the configured format uses % for its fields.
  kernel::getLogger("Chatty")->debug("detail 100%");
  kernel::getLogger("Other")->warn("below the root level");
  // The file is read back through a separate stream, so lines still buffered in a logger's sink
  // would be missing without this flush.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  EXPECT_EQ(test::readFile(file), "DEBUG|Chatty|detail 100%\n");
  EXPECT_EQ(kernel::globalLogLevel(), spdlog::level::err);
}

TEST_F(LoggingConfigTest, RejectedConfigurationsRaiseAndChangeNothing) {
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"not an object", nlohmann::json::array({1})},
      {"no version", {{"root", {{"level", "DEBUG"}}}}},
      {"wrong version", {{"version", 2}}},
      {"unknown class", {{"version", 1}, {"handlers", {{"h", {{"class", "logging.Telepathy"}}}}}}},
      {"unknown formatter",
       {{"version", 1}, {"handlers", {{"h", {{"class", "logging.NullHandler"}, {"formatter", "x"}}}}}}},
      {"unknown handler reference", {{"version", 1}, {"root", {{"handlers", {"ghost"}}}}}},
      {"bad level", {{"version", 1}, {"root", {{"level", "LOUD"}}}}},
      {"unknown field", {{"version", 1}, {"formatters", {{"f", {{"format", "%(nonsense)s"}}}}}}},
  };
  const auto before = kernel::globalLogLevel();
  for (const auto& [name, config] : cases) {
    EXPECT_THROW(kernel::applyLoggingConfig(config), kernel::LoggingConfigError) << name;
    // Comparing the level after each throw catches a configuration that was partly applied before
    // its error was found.
    EXPECT_EQ(kernel::globalLogLevel(), before) << name;
  }
}

TEST(SentryDsnTest, ParsesTheStoreAddressAndHeader) {
  // The last path segment is the project and what precedes it is kept as a prefix: /sub/path/77
  // becomes /sub/path/api/77/store/, with abc123 moved from the address into the header.
  const kernel::SentryDsn dsn = kernel::SentryDsn::parse("https://abc123@o1.ingest.example.test:8443/sub/path/77");
  EXPECT_EQ(dsn.storeUrl(), "https://o1.ingest.example.test:8443/sub/path/api/77/store/");
  EXPECT_THAT(dsn.authHeader(), HasSubstr("sentry_key=abc123"));
  for (const char* bad : {"", "nokey.example/1", "ftp://k@h/1", "https://@h/1", "https://k@h/", "https://k@h"})
    EXPECT_THROW(kernel::SentryDsn::parse(bad), std::invalid_argument) << bad;
}

// A stand-in for the error-reporting service on 127.0.0.1: records each request and answers it, or holds
// every answer until released.
class StandInCollector {
 public:
  explicit StandInCollector(bool hold = false) : hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the system picks a free port; getsockname then reads back
    // which one.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      throw std::runtime_error("bind");
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 8);
    // Started last, once the socket is listening and port_ is set, because serve() uses the
    // listener at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInCollector() {
    // The order matters: stop_ is set before release() wakes a held answer, so the loop ends
    // instead of taking another connection. The listener is closed after the join, since the
    // thread polls it until then.
    stop_ = true;
    release();
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) for n requests and returns what arrived.
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    // On timeout this still returns whatever has arrived, possibly fewer than n, so callers check
    // the size before indexing.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when nobody connects.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // npos means the end of the headers has not been seen yet. Afterwards it holds the full
      // request size: headers ending at offset 100 with Content-Length 20 give 100 + 4 + 20 = 124.
      std::size_t expected = std::string::npos;
      while (!stop_) {
        pollfd cfd{client, POLLIN, 0};
        if (::poll(&cfd, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const auto headerEnd = request.find("\r\n\r\n");
        if (headerEnd != std::string::npos && expected == std::string::npos) {
          std::smatch match;
          const std::string headers = request.substr(0, headerEnd);
          if (std::regex_search(headers, match, std::regex("Content-Length: (\\d+)", std::regex::icase)))
            expected = headerEnd + 4 + std::stoul(match[1]);
          else
            expected = headerEnd + 4;
        }
        if (expected != std::string::npos && request.size() >= expected) break;
      }
      {
        std::unique_lock lock(mutex_);
        // Stored before the answer is sent, so waitFor() can return while the client is still
        // waiting for its reply.
        requests_.push_back(request);
        changed_.notify_all();
        // Waiting gives up mutex_, which lets waitFor() and release() proceed while the answer is
        // held. Once released_ is set, later requests are not held.
        if (hold_) changed_.wait(lock, [&] { return released_ || stop_.load(); });
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  bool hold_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the loops in serve() read it without holding mutex_, which guards requests_ and
  // released_.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST_F(ErrorReportingTest, ErrorRecordsArePostedToTheConfiguredProject) {
  StandInCollector collector;
  ScopedEnv dsn("SENTRY_DSN", "http://publickey42@127.0.0.1:" + std::to_string(collector.port()) + "/7");
  auto logger = kernel::getLogger("Reporter", "9.9.9");
  ASSERT_TRUE(kernel::ErrorReporter::isInitialized());
  // A warning is not posted by itself; it must turn up as the single breadcrumb of the error that
  // follows.
  logger->warn("breadcrumb before");
  logger->error("disk on fire");
  const auto requests = collector.waitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string& request = requests[0];
  EXPECT_THAT(request, HasSubstr("POST /api/7/store/ HTTP/1.1"));
  EXPECT_THAT(request, HasSubstr("sentry_key=publickey42"));
  const auto body = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["level"], "error");
  EXPECT_EQ(body["logger"], "Reporter");
  EXPECT_EQ(body["tags"]["version"], "9.9.9");
  EXPECT_TRUE(std::regex_match(body["message"]["formatted"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} version\[9\.9\.9\] : disk on fire)")))
      << body["message"];
  ASSERT_EQ(body["breadcrumbs"]["values"].size(), 1u);
  EXPECT_THAT(body["breadcrumbs"]["values"][0]["message"].get<std::string>(), HasSubstr("breadcrumb before"));
  EXPECT_EQ(body["event_id"].get<std::string>().size(), 32u);
  // Shut down while the collector is still alive, since it is destroyed at the end of this scope.
  kernel::ErrorReporter::shutdown();
}

TEST_F(ErrorReportingTest, ASlowServiceNeverHoldsUpTheLoggingThread) {
  StandInCollector collector(/*hold=*/true);
  ScopedEnv dsn("SENTRY_DSN", "http://k@127.0.0.1:" + std::to_string(collector.port()) + "/1");
  // The count runs on across tests in the process, so the difference from here is what gets
  // checked.
  const std::size_t before = kernel::ErrorReporter::attemptedCount();
  auto logger = kernel::getLogger("Slow");
  // The first event is held by the service; the logging calls still return while it waits.
  logger->error("first");
  // Makes sure the first event is already held by the service before the other 200 are logged. Of
  // 201 events, fewer than 200 may be attempted, so at least two must have been dropped.
  ASSERT_EQ(collector.waitFor(1).size(), 1u);
  for (int i = 0; i < 200; ++i) logger->error("queued {}", i);
  // The held answer keeps the queue from draining, so a short flush has to report failure; after
  // release() the same call succeeds.
  EXPECT_FALSE(kernel::ErrorReporter::flush(std::chrono::milliseconds(50)));
  collector.release();
  EXPECT_TRUE(kernel::ErrorReporter::flush(std::chrono::seconds(10)));
  kernel::ErrorReporter::shutdown();
  // The bounded queue dropped what did not fit instead of growing without end.
  EXPECT_LT(kernel::ErrorReporter::attemptedCount() - before, 200u);
}

TEST_F(ErrorReportingTest, MalformedKeyGivesTheWarningWithoutTheKey) {
  ScopedEnv dsn("SENTRY_DSN", "not-a-dsn-secretvalue");
  // The warning is logged while getLogger sets up reporting, so the console level must be in place
  // before that call.
  kernel::configureGlobalLogLevel(spdlog::level::warn);
  ::testing::internal::CaptureStderr();
  auto logger = kernel::getLogger("NoReporting");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Failed to initialize Sentry: DSN has no scheme"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("secretvalue")));
  EXPECT_FALSE(kernel::ErrorReporter::isInitialized());
  EXPECT_NO_THROW(logger->error("still logs"));
}

TEST_F(ErrorReportingTest, UnreachableServiceIsDroppedSilently) {
  // A port that was free a moment ago: the connection is refused.
  int port = 0;
  {
    // Destroying the probe at the end of this block closes its listener, leaving a port number
    // with nothing behind it.
    StandInCollector probe;
    port = probe.port();
  }
  ScopedEnv dsn("SENTRY_DSN", "http://k@127.0.0.1:" + std::to_string(port) + "/1");
  const std::size_t before = kernel::ErrorReporter::attemptedCount();
  ::testing::internal::CaptureStderr();
  kernel::getLogger("Unreachable")->error("nobody listens");
  // Flush succeeds although delivery failed: a refused event is dropped, not kept for another try,
  // and still counts as one attempt.
  EXPECT_TRUE(kernel::ErrorReporter::flush(std::chrono::seconds(10)));
  kernel::ErrorReporter::shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(kernel::ErrorReporter::attemptedCount(), before + 1);
}

}  // namespace
}  // namespace qvn
