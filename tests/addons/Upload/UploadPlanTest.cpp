// The upload's pure rules: the chunk table and its clamps, concurrency and the in-flight budget, the
// settings' parsing, the stall time-out, the context rule, the link's storage line, and the retry
// rule of service calls with its printed lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "addons/Upload/BaseUpload.hpp"
#include "addons/Upload/ChunkPlan.hpp"
#include "addons/Upload/ChunkRequest.hpp"
#include "addons/Upload/ServerContext.hpp"
#include "addons/Upload/ServiceCallRetry.hpp"
#include "addons/Upload/StallResilientAdapter.hpp"
#include "addons/Upload/UploadAPIHandler.hpp"
#include "app/api/APIError.hpp"
#include "app/api/RequestError.hpp"
#include "bases/kernel/Print.hpp"
#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn::addons::upload {
namespace {

using test::ScopedEnv;
using ::testing::ElementsAre;

// Every printed line while it lives.
class PrintedLines {
 public:
  // The sink holds a pointer to this object, so it must stay where it is until the destructor
  // takes the sink away.
  PrintedLines() {
    kernel::setPrintSink([this](std::string_view line, bool) { lines.emplace_back(line); });
  }
  // The sink is cleared before lines is destroyed; otherwise a later print would write into a dead
  // vector.
  ~PrintedLines() { kernel::setPrintSink({}); }
  std::vector<std::string> lines;
};

// A file size and the chunk size expected for it, both in bytes.
struct ChunkCase {
  std::uint64_t fileSize;
  std::uint64_t chunk;
};

// A size exactly on a bound keeps the smaller chunk: 2 GiB gives 8 MiB, one byte more gives 16
// MiB. A 3 MiB file is below the smallest table entry and becomes one 3 MiB chunk, while an empty
// file keeps 4 MiB, so the chunk size is never zero for later divisions.
TEST(ChunkPlan, TableBoundsAreInclusiveAndSmallFilesAreOneChunk) {
  const kernel::UploadSettings settings;
  const std::vector<ChunkCase> cases = {
      {50 * MIB, 4 * MIB},
      {100 * MIB, 4 * MIB},
      {100 * MIB + 1, 4 * MIB},
      {500 * MIB + 1, 8 * MIB},
      {2 * GIB, 8 * MIB},
      {2 * GIB + 1, 16 * MIB},
      {8 * GIB + 1, 32 * MIB},
      {32 * GIB + 1, 64 * MIB},
      {128 * GIB + 1, 128 * MIB},
      {512 * GIB + 1, 256 * MIB},
      {600 * GIB, 256 * MIB},
      {3 * MIB, 3 * MIB},
      {0, 4 * MIB},
  };
  for (const auto& c : cases) EXPECT_EQ(chunkSizeForFile(c.fileSize, settings), c.chunk) << c.fileSize;
  // 50 / 4 is 12.5, rounded up to 13. An empty file still counts as one chunk, and an exact
  // multiple such as 8 / 4 gets no extra one.
  EXPECT_EQ(chunkCount(50 * MIB, 4 * MIB), 13u);
  EXPECT_EQ(chunkCount(0, 4 * MIB), 1u);
  EXPECT_EQ(chunkCount(8 * MIB, 4 * MIB), 2u);
}

TEST(ChunkPlan, ServiceChunkSizeIsClampedButNotToTheFile) {
  kernel::UploadSettings settings;
  EXPECT_EQ(clampChunkSize(512 * MIB, settings), 256 * MIB);
  // 524288 bytes are half a MiB and are raised to the 1 MiB minimum.
  EXPECT_EQ(clampChunkSize(524288, settings), 1 * MIB);
  EXPECT_EQ(clampChunkSize(6 * MIB, settings), 6 * MIB);
  // The configured maximum also overrides the table: 50 MiB would give 4 MiB chunks, but the limit
  // cuts them to 2 MiB.
  settings.maxChunkSizeMb = 2;
  EXPECT_EQ(chunkSizeForFile(50 * MIB, settings), 2 * MIB);
}

// An empty availableGiB means that the free memory could not be found out. In every case below the
// expected queue is the worker count plus 2.
struct ConcurrencyCase {
  std::uint64_t chunk;
  std::uint64_t chunks;
  std::optional<double> availableGiB;
  int workers;
  int queue;
};

// The limits apply in steps. Usable memory divided by the chunk size gives a first worker count,
// which is held between 2 and 8; the chunk count and the in-flight budget can then push it below
// that minimum, as the cases with one worker show.
TEST(ChunkPlan, ConcurrencyFollowsMemoryBoundsChunkCountAndBudget) {
  const kernel::UploadSettings settings;
  const std::vector<ConcurrencyCase> cases = {
      {4 * MIB, 100, 16.0, 8, 10},         // memory allows far more: capped at 8
      {8 * MIB, 100, 0.02, 2, 4},          // 0.02 GiB × 0.5 / (8 MiB) = 1 → raised to the minimum
      {64 * MIB, 100, 0.25, 2, 4},         // 0.25 × 0.5 / (1/16) = 2
      {8 * MIB, 100, std::nullopt, 4, 6},  // memory unknown: the fallback
      {3 * MIB, 1, 16.0, 1, 3},            // one chunk, one worker
      {256 * MIB, 2400, 64.0, 1, 3},       // the 384 MiB budget allows one 256 MiB chunk
      {128 * MIB, 100, 64.0, 3, 5},        // 384 / 128 = 3
  };
  for (const auto& c : cases) {
    const Concurrency plan = planConcurrency(c.chunk, c.chunks, c.availableGiB, settings);
    EXPECT_EQ(plan.workers, c.workers) << c.chunk << " " << c.chunks;
    EXPECT_EQ(plan.queueCapacity, c.queue) << c.chunk << " " << c.chunks;
  }
  // limitedFrom keeps the worker count from before the budget cut. Here 64 × 0.5 GiB / 256 MiB is
  // 128, capped at 8, and the budget then leaves 1.
  EXPECT_EQ(planConcurrency(256 * MIB, 2400, 64.0, settings).limitedFrom, 8);
}

TEST(ChunkPlan, AvailableMemoryIsReadFromTheSystem) {
  const auto gib = availableMemoryGiB();
  ASSERT_TRUE(gib.has_value());
  EXPECT_GT(*gib, 0.0);
}

TEST(ChunkPlan, OverallTimeOut) {
  EXPECT_EQ(overallTimeoutSeconds(10 * MIB, 5), 600);
  EXPECT_EQ(overallTimeoutSeconds(100 * MIB, 5), 3000 + 300);
}

// A value that does not parse as the setting's type is ignored: "abc" leaves the queue at 3, and
// "2.5" is no whole number, so the retries stay at 5. "false" does not switch the workaround off
// either, whereas "0" does.
TEST(UploadSettings, UnparsableValuesKeepDefaultsAndZeroTurnsTheWorkaroundOff) {
  {
    ScopedEnv queue("UPLOAD_DEFAULT_QUEUE_SIZE", "abc");
    ScopedEnv ratio("UPLOAD_MEMORY_USAGE_RATIO", "1");
    ScopedEnv workaround("UPLOAD_ENABLE_TLS12_WORKAROUND", "false");
    ScopedEnv jitter("UPLOAD_DEFAULT_RETRY_JITTER_SECONDS", "0.25");
    ScopedEnv retries("UPLOAD_DEFAULT_MAX_RETRIES_PER_CHUNK", "2.5");
    const auto s = kernel::uploadSettings();
    EXPECT_EQ(s.queueSize, 3);
    EXPECT_DOUBLE_EQ(s.memoryUsageRatio, 1.0);
    EXPECT_TRUE(s.tls12Workaround);
    EXPECT_DOUBLE_EQ(s.retryJitterSeconds, 0.25);
    EXPECT_EQ(s.maxRetriesPerChunk, 5);
  }
  // The overrides above ended with their block, so this one starts from a clean environment for
  // the same variable.
  ScopedEnv workaround("UPLOAD_ENABLE_TLS12_WORKAROUND", "0");
  EXPECT_FALSE(kernel::uploadSettings().tls12Workaround);
}

// The time is the chunk size divided by the slowest speed in MiB per second, but at least the
// given 180 seconds. 4 MiB at 1.0 would be 4 seconds and is raised to 180; 512 MiB at 2.0 takes
// 256 seconds. Without a chunk size the floor is used.
TEST(StallTimeout, ChunkAtTheSlowestSpeedWithAFloor) {
  EXPECT_EQ(calculateStallTimeoutMs(4 * MIB, 180, 1.0), 180000);
  EXPECT_EQ(calculateStallTimeoutMs(256 * MIB, 180, 1.0), 256000);
  EXPECT_EQ(calculateStallTimeoutMs(512 * MIB, 180, 2.0), 256000);
  EXPECT_EQ(calculateStallTimeoutMs(std::nullopt, 180, 1.0), 180000);
}

// The first retry follows at once and the second waits a second. The total of 2 is made of one
// connect retry and one read retry.
TEST(TransportRetryPolicy, TwoRetriesWithTheWorkaroundNoneWithout) {
  const auto on = TransportRetryPolicy::forWorkaround(true);
  EXPECT_EQ(on.total, 2);
  EXPECT_EQ(on.connect, 1);
  EXPECT_EQ(on.read, 1);
  EXPECT_EQ(on.delayBefore(1), std::chrono::milliseconds(0));
  EXPECT_EQ(on.delayBefore(2), std::chrono::milliseconds(1000));
  EXPECT_EQ(TransportRetryPolicy::forWorkaround(false).total, 0);
}

// An absolute address may carry a signature in its query, so it must not be joined to the base or
// rewritten. A relative name gets the base and a slash.
TEST(UploadAPIHandler, AbsoluteEndpointsAreUsedUnchanged) {
  const UploadAPIHandler client(4 * MIB, std::nullopt, std::string("http://127.0.0.1:9"));
  EXPECT_EQ(client.endpointURL("https://storage.example.org/put?sig=1"), "https://storage.example.org/put?sig=1");
  EXPECT_EQ(client.endpointURL("upload"), "http://127.0.0.1:9/upload");
}

// The two ways in differ when a reply has no context: apply() keeps the current one, while
// applyAnnouncement() clears it. A context that has been cleared adds no key to the parameters,
// not even a null one.
TEST(ServerContext, RepliesReplaceItAndTheAnnouncementSetsOrClearsIt) {
  ServerContext context;
  context.applyAnnouncement({{"success", true}, {"context", "c1"}});
  EXPECT_EQ(context.get(), "c1");
  context.apply({{"success", true}});
  EXPECT_EQ(context.get(), "c1");
  context.apply({{"success", true}, {"context", "c2"}});
  EXPECT_EQ(context.get(), "c2");
  nlohmann::json params = {{"uid", "u"}};
  context.addTo(params);
  EXPECT_EQ(params["context"], "c2");
  context.applyAnnouncement({{"success", true}});
  EXPECT_FALSE(context.get().has_value());
  nlohmann::json none = nlohmann::json::object();
  context.addTo(none);
  EXPECT_FALSE(none.contains("context"));
}

// The underscore in the date part becomes a dash and the later dash a colon. A link with no until,
// or with a date but no time, gives no value rather than a partial one. The settings address drops
// the query before adding its path.
TEST(Publish, StorageLineAndSettingsAddress) {
  const std::string link = "https://quorvane.app/0.abcdefgh?until=2025_12_31-23_59";
  EXPECT_EQ(storedUntil(link), "2025-12-31 23:59");
  EXPECT_EQ(settingsAddress(link), "https://quorvane.app/0.abcdefgh/settings");
  EXPECT_FALSE(storedUntil("https://quorvane.app/0.abcdefgh").has_value());
  EXPECT_FALSE(storedUntil("https://quorvane.app/0.x?until=2025-12-31").has_value());
}

TEST(RetryRule, NetworkErrorsAreRetriedWithDoublingWaits) {
  PrintedLines printed;
  std::vector<std::chrono::milliseconds> waits;
  RetryRule rule;
  // The waits are recorded instead of slept, so the test checks the delays without taking seconds.
  rule.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  int calls = 0;
  const auto reply = callWithRetry(
      [&]() -> nlohmann::json {
        // Calls 1 and 2 fail and call 3 succeeds, which gives two waits of 1 and 2 seconds and
        // leaves the fourth attempt unused.
        if (++calls <= 2) throw RequestConnectionError("refused");
        return {{"success", true}, {"link", "L"}};
      },
      rule);
  EXPECT_EQ(reply["link"], "L");
  EXPECT_THAT(waits, ElementsAre(std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)));
  EXPECT_THAT(printed.lines, ElementsAre("API call failed (attempt 1/4): refused", "Retrying in 1.0 seconds...",
                                         "API call failed (attempt 2/4): refused", "Retrying in 2.0 seconds..."));
}

TEST(RetryRule, AllAttemptsFailedAndOtherErrorsEndAtOnce) {
  PrintedLines printed;
  std::vector<std::chrono::milliseconds> waits;
  RetryRule rule;
  rule.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  // When every attempt fails, the caller gets a reply with a message instead of an exception. Four
  // attempts need three waits, 1 + 2 + 4 seconds, and there is none after the last failure.
  const auto failed = callWithRetry([]() -> nlohmann::json { throw RequestTimeoutError("slow"); }, rule);
  EXPECT_EQ(failed["message"], "Network error after 4 attempts: slow");
  EXPECT_THAT(waits, ElementsAre(std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                                 std::chrono::milliseconds(4000)));
  EXPECT_EQ(printed.lines.back(), "API call failed permanently after 4 attempts: slow");
  // The rule's sleep still writes to this vector, so it is emptied before the second half counts
  // its waits.
  waits.clear();
  int calls = 0;
  const auto refused = callWithRetry(
      [&]() -> nlohmann::json {
        ++calls;
        // This is not a network error, so repeating the call would not help: it is made once and
        // its text goes into a failed reply.
        throw UnauthenticatedError("not logged in");
      },
      rule);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(refused["message"], "API call error: not logged in");
  EXPECT_EQ(refused["success"], false);
}

// The specific kinds have to win over the general "Request error" wording, and anything that is
// not a request error ends as "Unexpected". The timeout and status messages leave out the
// exception's own text; the others append it.
TEST(ChunkFailureMessage, ByKindInOrder) {
  struct Case {
    std::exception_ptr error;
    std::string message;
  };
  HTTPResponse response;
  response.status = 502;
  const std::vector<Case> cases = {
      {std::make_exception_ptr(RequestTimeoutError("t")), "Timeout for chunk 3 after 1.5s"},
      {std::make_exception_ptr(HTTPStatusError("u", response)), "HTTP error 502 for chunk 3 after 1.5s"},
      {std::make_exception_ptr(RequestTLSError("bad cert")), "SSL error for chunk 3 after 1.5s: bad cert"},
      {std::make_exception_ptr(RequestConnectionError("refused")), "Connection error for chunk 3 after 1.5s: refused"},
      {std::make_exception_ptr(RequestProtocolError("reset")), "Protocol error for chunk 3 after 1.5s: reset"},
      {std::make_exception_ptr(ResponseDecodingError("html")), "JSON decode error for chunk 3 after 1.5s: html"},
      {std::make_exception_ptr(RequestError("odd")), "Request error for chunk 3 after 1.5s: odd"},
      {std::make_exception_ptr(std::logic_error("bug")), "Unexpected error for chunk 3 after 1.5s: bug"},
  };
  // The elapsed 1.46 seconds are rounded to one decimal, hence 1.5s in each message.
  for (const auto& c : cases) EXPECT_EQ(chunkFailureMessage(c.error, 3, 1.46), c.message);
}

}  // namespace
}  // namespace qvn::addons::upload
