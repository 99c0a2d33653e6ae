// The kernel's guards against hostile input and exhausted resources: bounded JSON, control
// characters in printed text, the port probe after a crash, the open-file limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bases/kernel/OpenFileLimit.hpp"
#include "bases/util/BoundedJson.hpp"
#include "bases/util/ControlText.hpp"
#include "bases/util/Port.hpp"

namespace qvn {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string nestedArrays(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }

enum class Outcome { Parsed, TooDeep, NotJson };

Outcome parse(const std::string& text, std::size_t maxDepth = util::MAX_JSON_DEPTH) {
  try {
    util::parseBoundedJson(text, maxDepth);
    return Outcome::Parsed;
  } catch (const util::JsonTooDeep&) {
    return Outcome::TooDeep;
  } catch (const util::InvalidJson&) {
    return Outcome::NotJson;
  }
}

TEST(BoundedJsonTest, RefusesNestingBeyondTheBoundAndOnlyThat) {
  struct Case {
    const char* name;
    std::string text;
    Outcome expected;
  };
  const Case cases[] = {
      {"scalar", "42", Outcome::Parsed},
      {"signalling body", R"({"peerId": "p", "clientInfo": {"browser": "cli"}})", Outcome::Parsed},
      {"at the bound", nestedArrays(util::MAX_JSON_DEPTH), Outcome::Parsed},
      {"one beyond", nestedArrays(util::MAX_JSON_DEPTH + 1), Outcome::TooDeep},
      {"objects beyond", repeat("{\"a\":", util::MAX_JSON_DEPTH + 1) + "1" + repeat("}", util::MAX_JSON_DEPTH + 1),
       Outcome::TooDeep},
      {"siblings do not add up", "[" + repeat(nestedArrays(util::MAX_JSON_DEPTH - 1) + ",", 100) + "1]",
       Outcome::Parsed},
      {"brackets inside strings", "{\"a\": \"" + repeat("[{", 1000) + "\"}", Outcome::Parsed},
      {"escaped quote keeps the string open", "[\"\\\"" + repeat("[", 100) + "\"]", Outcome::Parsed},
      {"escaped backslash ends it", "[\"\\\\\"" + repeat(",[", 40) + repeat("]", 40) + "]", Outcome::TooDeep},
      {"unclosed and deep", repeat("[", 70000), Outcome::TooDeep},
      {"the attack", repeat("{\"a\":", 70000) + "1" + repeat("}", 70000), Outcome::TooDeep},
      {"not JSON", "{nope", Outcome::NotJson},
      {"number beyond a double", "1e999", Outcome::NotJson},
      {"empty", "", Outcome::NotJson},
      // The library would stop at the NUL and take the object before it.
      {"NUL after a value", std::string("{}\0{\"a\":", 8), Outcome::NotJson},
      {"NUL in a string", std::string("[\"a\0b\"]", 7), Outcome::NotJson},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.name;
  EXPECT_EQ(parse(nestedArrays(3), 2), Outcome::TooDeep);
  EXPECT_EQ(parse(nestedArrays(2), 2), Outcome::Parsed);
  EXPECT_EQ(util::parseBoundedJson(R"({"peerId": "p"})")["peerId"], "p");
}

// Replies read by the downloader and the tunnel come from a server that may be hostile too.
TEST(BoundedJsonTest, RepliesThatCannotBeReadAreDiscardedNotThrown) {
  EXPECT_TRUE(util::parseBoundedJsonOrDiscarded(repeat("{\"a\":", 70000) + "1" + repeat("}", 70000)).is_discarded());
  EXPECT_TRUE(util::parseBoundedJsonOrDiscarded("{nope").is_discarded());
  EXPECT_TRUE(util::parseBoundedJsonOrDiscarded(std::string("{}\0{", 4)).is_discarded());
  EXPECT_EQ(util::parseBoundedJsonOrDiscarded(R"({"tags": []})")["tags"], nlohmann::json::array());
}

TEST(ControlTextTest, EscapesWhatCouldEndALineOrDriveTheTerminal) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9 \xf0\x9f\x93\x81", "caf\xc3\xa9 \xf0\x9f\x93\x81"},  // UTF-8 stays
      {"C:\\Users\\a.txt", "C:\\Users\\a.txt"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0after", 9), "nul\\x00after"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},                  // C1 control as UTF-8
      {"raw\x9b", "raw\\x9b"},           // not UTF-8 at all
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is printable
  };
  for (const auto& c : cases) EXPECT_EQ(util::escapeControls(c.in), c.out) << c.out;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// After a crash the server's side of its last connections lingers in TIME_WAIT; the probe must still
// offer the port, as the server's own bind (with address reuse) succeeds on it.
TEST(PortTest, PortWithConnectionsOfAnEarlierRunIsAvailable) {
  const std::uint16_t port = util::getAvailablePort();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  auto address = loopback(port);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // The server side closes first, as a process that dies does.
  ::close(served);
  ::close(listener);
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);

  EXPECT_EQ(util::getAvailablePort(port), port);
}

// In a child, so that the test process keeps its own limits.
TEST(OpenFileLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit low = limit;
    low.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    const std::uint64_t raised = kernel::raiseOpenFileLimit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    const bool ok = now.rlim_cur == limit.rlim_max && raised == now.rlim_cur && now.rlim_max == limit.rlim_max &&
                    kernel::raiseOpenFileLimit() == now.rlim_cur;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qvn
