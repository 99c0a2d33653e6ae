// The relay's reading of what a peer sends: the address its per-source limits count by, and the
// fields it takes from a client's frame, whatever the frame's shape.
#include <gtest/gtest.h>

#include "tools/relay/ClientMessage.hpp"
#include "tools/relay/RelayServer.hpp"

namespace {

using qvn::relay::ClientMessage;
using qvn::relay::readClientMessage;
using qvn::relay::sourceOf;

// The text after the last colon is the port, so "2001:db8:1:2::1:60000" is host 2001:db8:1:2::1 on
// port 60000. IPv6 peers count by their /64: the two under 1:2 share a source, the one under 1:3
// does not. Text that is no address, such as "?", is its own source.
TEST(RelaySourceTest, CountsIpv4ByAddressAndIpv6ByNetwork) {
  struct Case {
    const char* peer;
    const char* source;
  } cases[] = {
      {"203.0.113.7:51234", "203.0.113.7"},
      {"::ffff:203.0.113.7:443", "203.0.113.7"},  // a v4 client on a dual-stack listener
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1:60000", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1:60000", "2001:db8:1:3::/64"},
      {"::1:8080", "::/64"},
      {"?", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceOf(c.peer), c.source) << c.peer;
}

// A whole number outside 0 to 65535 is still a valid Hello but reads as port 0: 65536, -5 and the
// largest unsigned 64-bit value all do. A fraction or a string makes the Hello invalid.
TEST(RelayClientMessageTest, TakesOnlyWellFormedFields) {
  using Kind = ClientMessage::Kind;
  struct Case {
    const char* frame;
    Kind kind;
    bool helloValid;
    int helloPort;
  } cases[] = {
      {R"({"Hello": 0})", Kind::HELLO, true, 0},
      {R"({"Hello": 41234})", Kind::HELLO, true, 41234},
      {R"({"Hello": 65535})", Kind::HELLO, true, 65535},
      {R"({"Hello": 65536})", Kind::HELLO, true, 0},
      {R"({"Hello": -5})", Kind::HELLO, true, 0},
      {R"({"Hello": 18446744073709551615})", Kind::HELLO, true, 0},
      {R"({"Hello": 1.5})", Kind::HELLO, false, 0},
      {R"({"Hello": "80"})", Kind::HELLO, false, 0},
      {R"({"Accept": 7})", Kind::ACCEPT, false, 0},
      {R"({"Authenticate": "ab", "token": "t"})", Kind::AUTHENTICATE, false, 0},
      {R"(["Hello", 1])", Kind::OTHER, false, 0},
      {R"("Hello")", Kind::OTHER, false, 0},
  };
  for (const auto& c : cases) {
    auto m = readClientMessage(nlohmann::json::parse(c.frame));
    EXPECT_EQ(m.kind, c.kind) << c.frame;
    EXPECT_EQ(m.helloValid, c.helloValid) << c.frame;
    EXPECT_EQ(m.helloPort, c.helloPort) << c.frame;
  }
  // A field of the wrong type reads as empty and does not throw; the kind is still ACCEPT.
  EXPECT_EQ(readClientMessage(nlohmann::json::parse(R"({"Accept": 7})")).connectionId, "");
  auto auth = readClientMessage(
      nlohmann::json::parse(R"({"Authenticate": "ab", "token": "tok", "role": "data", "port": "41234"})"));
  EXPECT_EQ(auth.answer, "ab");
  EXPECT_EQ(auth.token, "tok");
  EXPECT_EQ(auth.role, "data");
  EXPECT_EQ(auth.dataPort, 41234);
  // These are JSON fragments, quotes included. The port must be a string of digits within range,
  // so the bare number 41234 is refused too.
  for (const char* port : {R"("123456")", R"("12a")", R"("")", "41234", R"("-1")"}) {
    auto m = readClientMessage(nlohmann::json::parse(std::string(R"({"Authenticate": "ab", "port": )") + port + "}"));
    EXPECT_FALSE(m.dataPort.has_value()) << port;
  }
}

}  // namespace
