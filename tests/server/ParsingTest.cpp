// Request heads, ranges, percent-encoding, queries and credentials, parsed from fixed inputs.
#include <gtest/gtest.h>

#include <string>

#include "bases/server/AuthMixin.hpp"
#include "bases/server/HttpRequest.hpp"
#include "bases/server/RangeHeader.hpp"
#include "bases/server/UrlCodec.hpp"

namespace qvn {
namespace {

// One header and what parseRange should make of it. start and end are compared only when valid is
// true; an end without a value means an open range.
struct RangeCase {
  const char* header;
  bool valid;
  std::uint64_t start;
  std::optional<std::uint64_t> end;
};

// A range needs the bytes unit, a start, and an end that is absent or not before the start. Spaces
// around the header are tolerated. 99999999999999999999 is refused because it exceeds the largest
// 64-bit value, 18446744073709551615.
TEST(RangeHeader, ParsesOnlyOneClosedOrOpenRange) {
  const RangeCase cases[] = {
      {"bytes=0-0", true, 0, 0},
      {"bytes=5-", true, 5, std::nullopt},
      {"bytes=5-100", true, 5, 100},
      {" bytes=10- ", true, 10, std::nullopt},
      {"bytes=-3", false, 0, {}},
      {"bytes=0-1,4-5", false, 0, {}},
      {"bytes=5-4", false, 0, {}},
      {"items=0-1", false, 0, {}},
      {"bytes=a-1", false, 0, {}},
      {"bytes=1-2x", false, 0, {}},
      {"bytes=99999999999999999999-", false, 0, {}},
      {"", false, 0, {}},
      {"   ", false, 0, {}},
  };
  for (const auto& c : cases) {
    std::string why;
    auto range = server::parseRange(c.header, &why);
    ASSERT_EQ(range.has_value(), c.valid) << c.header;
    if (!c.valid) {
      // A blank header counts as no range at all and must leave why empty, while other refusals
      // must give a reason. For "   " find_first_not_of returns npos, so both sides are true; for
      // "bytes=-3" both are false.
      EXPECT_EQ(why.empty(), std::string(c.header).find_first_not_of(' ') == std::string::npos) << c.header;
      continue;
    }
    EXPECT_EQ(range->start, c.start) << c.header;
    EXPECT_EQ(range->end, c.end) << c.header;
  }
}

// The target is kept raw, with query and fragment; splitTarget takes it apart later. The header
// named "range" is found as "RANGE" and its value comes back without the surrounding spaces, while
// fields() keeps the names as sent.
TEST(RequestHead, ParsesLineAndHeadersInOrder) {
  auto req = server::parseRequestHead("GET /AbC/download?x=1#frag HTTP/1.1\r\nHost: a\r\nrange:  bytes=0-0 \r\n\r\n");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/AbC/download?x=1#frag");
  EXPECT_EQ(req.headers.get("RANGE"), "bytes=0-0");
  ASSERT_EQ(req.headers.fields().size(), 2u);
  EXPECT_EQ(req.headers.fields()[0].first, "Host");
}

TEST(RequestHead, RefusesMalformedAndOversizedInput) {
  server::RequestLimits limits;
  // Small limits keep the oversized inputs short: a request line with 100 letters passes 64 and
  // gives 414, and a fourth header passes 3 and gives 431. The other cases stay below both limits,
  // so their 400 comes from the syntax.
  limits.maxHeaderCount = 3;
  limits.maxRequestLine = 64;
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"GET\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: empty-name\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: 1\r\n", 400},
      {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    try {
      server::parseRequestHead(c.head, limits);
      // Reached only when the parser did not throw.
      ADD_FAILURE() << "accepted: " << c.head;
    } catch (const server::BadRequest& e) {
      EXPECT_EQ(e.status(), c.status) << c.head;
    }
  }
}

// Two lengths are accepted only when they agree. 5 and 05 are the same number and still refused,
// so comparing parsed values would not be enough. A Transfer-Encoding is refused with or without a
// length beside it.
TEST(RequestHead, BodyLengthMustBeUnambiguous) {
  struct Case {
    const char* headers;
    bool accepted;
  };
  const Case cases[] = {
      {"Content-Length: 5\r\n", true},
      {"Content-Length: 5\r\ncontent-length: 5\r\n", true},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", false},
      {"Content-Length: 5\r\nContent-Length: 05\r\n", false},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", false},
      {"transfer-encoding: chunked\r\nContent-Length: 5\r\n", false},
      {"Transfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
  };
  for (const auto& c : cases) {
    // The last line break is the blank line that ends the head; without it even the accepted cases
    // would fail as incomplete.
    const std::string head = std::string("POST / HTTP/1.1\r\nHost: x\r\n") + c.headers + "\r\n";
    try {
      server::parseRequestHead(head);
      EXPECT_TRUE(c.accepted) << c.headers;
    } catch (const server::BadRequest& e) {
      EXPECT_FALSE(c.accepted) << c.headers;
      EXPECT_EQ(e.status(), 400) << c.headers;
    }
  }
}

TEST(RequestHead, ContentLengthMustBeAPlainNumber) {
  server::RequestLimits limits;
  limits.maxBodyBytes = 100;
  // The bad values below are parsed inside the try, so the test does not care whether
  // parseRequestHead or contentLength refuses them.
  auto withLength = [](const std::string& v) {
    return server::parseRequestHead("POST / HTTP/1.1\r\nContent-Length: " + v + "\r\n\r\n");
  };
  EXPECT_EQ(server::contentLength(withLength("42"), limits), 42u);
  // A request without the header has a body of zero bytes, not an error.
  EXPECT_EQ(server::contentLength(server::parseRequestHead("POST / HTTP/1.1\r\n\r\n"), limits), 0u);
  for (const char* bad : {"abc", "-1", "1e3", "0x10", "12 3"}) {
    try {
      server::contentLength(withLength(bad), limits);
      ADD_FAILURE() << bad;
    } catch (const server::BadRequest& e) {
      EXPECT_EQ(e.status(), 400) << bad;
    }
  }
  try {
    // One byte above maxBodyBytes: the number is well formed, so the answer is 413 rather than
    // 400.
    server::contentLength(withLength("101"), limits);
    ADD_FAILURE();
  } catch (const server::BadRequest& e) {
    EXPECT_EQ(e.status(), 413);
  }
}

TEST(UrlCodec, PercentEncodesNamesForHeaders) {
  // Encoding works on UTF-8 bytes, so the single letter ä becomes the two escapes %C3%A4.
  EXPECT_EQ(server::percentEncode("my file ä.txt"), "my%20file%20%C3%A4.txt");
  EXPECT_EQ(server::percentEncode("a b#.txt"), "a%20b%23.txt");
  EXPECT_EQ(server::percentEncode("A-z_0.9~/"), "A-z_0.9~/");
  // Encoded line breaks cannot end a header early when a file name is placed in one.
  EXPECT_EQ(server::percentEncode("\r\n"), "%0D%0A");
  // Decoding leaves a cut-off or non-hexadecimal escape as it stands: the final %2 and %zz come
  // through unchanged.
  EXPECT_EQ(util::percentDecode("a%20b%2"), "a b%2");
  EXPECT_EQ(util::percentDecode("%2e%2E%zz"), "..%zz");
}

// Repeated names collect their values in order, so a holds 1 and then 2. A name with an empty
// value or no equals sign gets no entry, which makes b and d look absent to callers. The plus sign
// becomes a space.
TEST(UrlCodec, QueryKeepsOrderAndDropsEmptyValues) {
  auto q = server::parseQuery("a=1&b=&a=2&c=x+y%21&d");
  ASSERT_EQ(q["a"].size(), 2u);
  EXPECT_EQ(q["a"][1], "2");
  EXPECT_EQ(q.count("b"), 0u);
  EXPECT_EQ(q.count("d"), 0u);
  EXPECT_EQ(server::firstValue(q, "c"), "x y!");
  auto split = server::splitTarget("/p?q=1#f");
  EXPECT_EQ(split.path, "/p");
  EXPECT_EQ(split.query, "q=1");
}

TEST(UrlCodec, BooleanParameters) {
  struct Case {
    std::optional<std::string> in;
    std::optional<bool> out;
  };
  // Absent and empty both mean false; an unknown word gives no value, so a caller can tell it from
  // a plain false.
  const Case cases[] = {{std::nullopt, false}, {"", false},   {"TRUE", true},         {"1", true},
                        {"On", true},          {"yes", true}, {"False", false},       {"0", false},
                        {"off", false},        {"NO", false}, {"maybe", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(server::parseURLBooleanParam(c.in), c.out) << c.in.value_or("<absent>");
}

TEST(AuthMixin, BasicCredentials) {
  // "qvn:pa:ss", "qvn:wrong", "nocolon", invalid UTF-8 "\xff:x"
  struct Case {
    std::optional<std::string> header;
    server::AuthMixin::Outcome outcome;
    std::string user;
  };
  // The scheme is matched with its exact case, so "basic" counts as no header. The first colon
  // alone separates user and password, which is why the password pa:ss works. Text after the token
  // is ignored. A rejected login still reports the user it named, a malformed one reports none.
  const Case cases[] = {
      {std::nullopt, server::AuthMixin::Outcome::NoHeader, ""},
      {"basic cXZuOnBhOnNz", server::AuthMixin::Outcome::NoHeader, ""},
      {"Basic cXZuOnBhOnNz", server::AuthMixin::Outcome::Accepted, "qvn"},
      {"Basic cXZuOnBhOnNz trailing", server::AuthMixin::Outcome::Accepted, "qvn"},
      {"Basic cXZuOndyb25n", server::AuthMixin::Outcome::Rejected, "qvn"},
      {"Basic UVZOOnBhOnNz", server::AuthMixin::Outcome::Rejected, "QVN"},
      {"Basic bm9jb2xvbg==", server::AuthMixin::Outcome::Malformed, ""},
      {"Basic /zp4", server::AuthMixin::Outcome::Malformed, ""},
      {"Basic !!!", server::AuthMixin::Outcome::Malformed, ""},
  };
  for (const auto& c : cases) {
    auto r = server::AuthMixin::check(c.header, "qvn", "pa:ss");
    EXPECT_EQ(r.outcome, c.outcome) << c.header.value_or("<absent>");
    EXPECT_EQ(r.user, c.user) << c.header.value_or("<absent>");
  }
  // The end-to-end authentication test expects the same length of a 401 body, so a change to the
  // text needs both numbers updated.
  EXPECT_EQ(server::AuthMixin::CHALLENGE_BODY.size(), 80u);
}

}  // namespace
}  // namespace qvn
