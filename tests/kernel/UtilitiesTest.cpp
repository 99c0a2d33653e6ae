/*
 * Tests the small helpers for size text, version comparison, environment values, ports,
 * identifiers, printing, error reports and text decoding. Most tests run a table of inputs against
 * exact results, and others capture standard output or standard error and compare the text. Scoped
 * variables undo environment changes at the end of their block. Where a message is logged, the log
 * level is set before the capture begins, because the logger would otherwise be free to drop it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bases/kernel/Env.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/Version.hpp"
#include "bases/util/FormatSize.hpp"
#include "bases/util/Port.hpp"
#include "bases/util/UIDGenerator.hpp"
#include "bases/util/Utf8.hpp"
#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn {
namespace {

using test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// Values are divided by powers of 1000, but the default number of decimals changes at powers of
// 1024. So 1073741823 gives "1G", while one byte more reaches 1024^3 and gives "1.1G"; from 1024^4
// there are two decimals. Rounding does not move to the next unit: 999999 is 999.999K and prints
// as "1000K".
TEST(FormatSizeTest, DefaultOptions) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 Bytes"},
      {1, "1 Bytes"},
      {999, "999 Bytes"},
      {1000, "1K"},
      {1024, "1K"},
      {1500000, "2M"},
      {999999, "1000K"},
      {1000000000, "1G"},
      {1073741823, "1G"},
      {1073741824, "1.1G"},
      {5000000000, "5.0G"},
      {1099511627775, "1.1T"},
      {1099511627776, "1.10T"},
      {2500000000000000, "2.50P"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(util::formatSize(bytes), expected) << bytes;
}

// An explicit count replaces the size-dependent default, so 1500000 gives "1.50M" instead of "2M".
// The last argument alone picks "Byte" or "Bytes"; the number plays no part, as "5 Byte" shows.
TEST(FormatSizeTest, ExplicitDecimalsAndSingularBytes) {
  EXPECT_EQ(util::formatSize(1500000, 2), "1.50M");
  EXPECT_EQ(util::formatSize(5000000000, 0), "5G");
  EXPECT_EQ(util::formatSize(5, std::nullopt, false), "5 Byte");
  EXPECT_EQ(util::formatSize(5, std::nullopt, true), "5 Bytes");
}

// Parts are compared as numbers, so 3.10 is newer than 3.9, and missing parts count as zero. A
// version with a non-numeric part ranks below "1" from either side, and an empty one equals "0".
TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"3.7.0", "3.7", 0}, {"3.7", "3.7.0", 0}, {"3.10", "3.9", 1}, {"3.9", "3.10", -1}, {"1.0.1", "1.0", 1},
      {"2", "10", -1},     {"3.x", "1", -1},    {"1", "3.x", 1},    {"", "0", 0},        {"4.0.0", "3.99.99", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel::compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(CompareVersionsTest, InvalidVersionIsLoggedAsAWarning) {
  kernel::configureGlobalLogLevel(spdlog::level::warn);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kernel::compareVersions("3.x", "1"), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[WARNING] Version: Invalid version format: 3.x"));
}

// The type of the default selects the conversion, and text that does not convert yields the
// default.
TEST(GetEnvTest, ConvertsToTheDefaultsTypeOrFallsBack) {
  const std::string name = "QVN_TEST_GETENV";
  {
    ScopedEnv env(name, std::nullopt);
    EXPECT_EQ(kernel::getEnv(name, 5), 5);
    EXPECT_EQ(kernel::getEnv(name, "x"), "x");
    EXPECT_EQ(kernel::getEnv(name), std::nullopt);
  }
  struct Case {
    const char* value;
    long long asInt;
    double asFloat;
    bool asBool;
  };
  // "2.5" shows the difference between types: it is no integer, so the int result is the default
  // 5, while the double result is 2.5. Surrounding blanks are ignored, and a non-zero integer,
  // even a negative one, is true.
  const std::vector<Case> cases = {
      {"abc", 5, 1.5, false}, {"12", 12, 12.0, true}, {" 7 ", 7, 7.0, true}, {"0", 0, 0.0, false},
      {"2.5", 5, 2.5, false}, {"-3", -3, -3.0, true}, {"", 5, 1.5, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(name, c.value);
    EXPECT_EQ(kernel::getEnv(name, 5), c.asInt) << c.value;
    EXPECT_DOUBLE_EQ(kernel::getEnv(name, 1.5), c.asFloat) << c.value;
    EXPECT_EQ(kernel::getEnv(name, false), c.asBool) << c.value;
    // Text is returned untouched, blanks included. A variable set to an empty string counts as set
    // and gives "", not the default "d".
    EXPECT_EQ(kernel::getEnv(name, "d"), c.value);
  }
}

// Stricter than the bool form of getEnv, which accepts numbers such as "12": here neither "true"
// nor "1" switches anything on.
TEST(GetEnvTest, BooleanSwitchesCountOnlyWhenExactlyTrue) {
  for (const auto& [value, expected] : std::map<std::string, bool>{{"True", true}, {"true", false}, {"1", false}}) {
    ScopedEnv env("QVN_TEST_SWITCH", value);
    EXPECT_EQ(kernel::isEnvTrue("QVN_TEST_SWITCH"), expected) << value;
  }
}

TEST(PortTest, SystemAssignedPortIsFreeAndBusyPortIsRefused) {
  const std::uint16_t port = util::getAvailablePort();
  EXPECT_GT(port, 0);
  // The port is checked and released, not held; otherwise this second request and the bind below
  // would fail.
  EXPECT_EQ(util::getAvailablePort(port), port);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // From here a real listener occupies the port, so the next request for it has to be refused.
  ASSERT_EQ(::listen(fd, 1), 0);
  try {
    util::getAvailablePort(port);
    // Reached only if no exception was thrown. The try block is used in place of EXPECT_THROW so
    // that the message can be compared too.
    ADD_FAILURE() << "busy port accepted";
  } catch (const util::PortUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(port) + " is already in use or not available");
  }
  ::close(fd);
}

TEST(UIDGeneratorTest, IdsHaveEightAlphabetCharactersAndCoverTheAlphabet) {
  util::UIDGenerator generator;
  std::set<std::string> ids;
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = generator.generate();
    ASSERT_EQ(id.size(), util::UIDGenerator::UID_LEN);
    for (char c : id) {
      ASSERT_NE(util::UIDGenerator::ALPHABET.find(c), std::string_view::npos) << c;
      ++counts[c];
    }
    ids.insert(id);
  }
  // There are about 2 million pairs among 2000 ids and about 2.2e14 possible ids, so with uniform
  // draws a duplicate has a chance of roughly one in a hundred million.
  EXPECT_EQ(ids.size(), 2000u);
  // 16000 draws over 62 symbols: every symbol appears, none wildly over-represented (expected ~258).
  EXPECT_EQ(counts.size(), 62u);
  // The limit lies about nine standard deviations above the expected count, so chance alone will
  // hardly reach it.
  for (const auto& [c, n] : counts) EXPECT_LT(n, 400) << c;
}

TEST(FlushPrintTest, LinesFromManyThreadsStayWhole) {
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // A line has a fixed shape: "thread-", one digit and "-" make 9 characters, followed by 100
      // copies of a letter that belongs to that thread.
      for (int i = 0; i < 200; ++i) kernel::flushPrint("thread-" + std::to_string(t) + "-" + std::string(100, 'a' + t));
    });
  // Every writer has to finish before the capture ends, or late lines would be missing.
  for (auto& thread : threads) thread.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // 9 + 100 characters. Two lines run together or a split line would change the length.
    ASSERT_EQ(line.size(), 109u) << line;
    const char letter = line.back();
    // Text from another thread would bring in a second letter, even if the length happened to
    // match.
    EXPECT_EQ(line.substr(9), std::string(100, letter));
  }
  // 8 threads with 200 lines each.
  EXPECT_EQ(count, 1600);
}

// The byte 0xff cannot occur in UTF-8 and becomes one "?", while the two-byte character before it
// passes through unchanged. A line end is added.
TEST(FlushPrintTest, InvalidUtf8IsReplaced) {
  ::testing::internal::CaptureStdout();
  kernel::flushPrint("caf\xc3\xa9 \xff ok");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "caf\xc3\xa9 ? ok\n");
}

std::string supportLines() {
  // The address is taken from the kernel at run time, so the expected text follows it if it
  // changes.
  return "\nIf you still get the same problem, please contact us at " + kernel::supportUrl() +
         ".\nWe will fix the problem as soon as possible.\n\n";
}

// Without an action the standard retry advice is printed. Without a prefix the message stands
// alone, with no ": " before it.
TEST(SendExceptionTest, PrintsErrorAdviceAndSupportLines) {
  auto logger = kernel::getLogger("SendExceptionTest");
  struct Case {
    std::optional<std::string> action;
    std::optional<std::string> prefix;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::string(kernel::DEFAULT_ERROR_PREFIX),
       "Oops, something went wrong: boom\nPlease try again or try later.\n"},
      {std::string("Check the path."), std::nullopt, "boom\nCheck the path.\n"},
      {std::nullopt, std::string("Server temporarily cannot process this file"),
       "Server temporarily cannot process this file: boom\nPlease try again or try later.\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    kernel::sendException(logger, "boom", c.action, c.prefix);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "errors stay off standard output";
    // Only the beginning is compared, so further output on the same stream does not disturb the
    // test.
    EXPECT_THAT(err, ::testing::StartsWith(c.expected + supportLines()));
  }
}

// An empty message counts as a caller's mistake: a warning shows the arguments, and the user gets
// neither advice nor an empty error.
TEST(SendExceptionTest, EmptyMessagePrintsNothingAndLogsIncorrectArgument) {
  kernel::configureGlobalLogLevel(spdlog::level::warn);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  kernel::sendException(kernel::getLogger("SendExceptionTest"), "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(err, HasSubstr("Incorrect argument: errorPrefix='Oops, something went wrong' e=''"));
  EXPECT_THAT(err, Not(HasSubstr("Please try again or try later.")));
}

// A plain string has no exception behind it to raise again, so it is just printed even with the
// switch on.
TEST(SendExceptionTest, RaiseExceptionReRaisesErrorObjectsOnly) {
  auto logger = kernel::getLogger("SendExceptionTest");
  ScopedEnv raise("RAISE_EXCEPTION", "True");
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(kernel::sendException(logger, "plain message"));
  bool reRaised = false;
  try {
    throw std::out_of_range("range problem");
  } catch (const std::exception& e) {
    try {
      // The error is passed as its base class but has to come back as std::out_of_range, which a
      // copy of the base object could not do.
      kernel::sendException(logger, e);
    } catch (const std::out_of_range& again) {
      reRaised = std::string(again.what()) == "range problem";
    }
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reRaised);
  // The text is printed before the exception leaves, so it is in the capture although the call did
  // not return.
  EXPECT_THAT(out, HasSubstr("Oops, something went wrong: range problem\n"));
  EXPECT_THAT(out, HasSubstr("Oops, something went wrong: plain message\n"));
}

// With the switch off, an error given as an exception pointer is reported and goes no further. The
// capture only keeps that report out of the test output.
TEST(SendExceptionTest, WithoutRaiseExceptionTheErrorStaysHandled) {
  ScopedEnv raise("RAISE_EXCEPTION", std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(
      kernel::sendException(kernel::getLogger("SendExceptionTest"), std::make_exception_ptr(std::runtime_error("x"))));
  ::testing::internal::GetCapturedStderr();
}

TEST(Utf8Test, ValidTextIsKeptAndOtherBytesAreDecoded) {
  EXPECT_EQ(util::utf8("plain"), "plain");
  EXPECT_EQ(util::utf8("\xe4\xb8\xad"), "\xe4\xb8\xad");
  // Big5 for U+4E2D, decoded as cp950.
  EXPECT_EQ(util::utf8("\xa4\xa4"), "\xe4\xb8\xad");
  // These bytes have no agreed meaning, so the test asks only for valid UTF-8 and not for a
  // particular text.
  const std::string decoded = util::utf8("\xff\xfe\x80");
  EXPECT_TRUE(util::isValidUtf8(decoded));
  EXPECT_EQ(kernel::detectOSLanguage(), "english");
}

}  // namespace
}  // namespace qvn
