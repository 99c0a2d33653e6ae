#include <gtest/gtest.h>

#include "bases/p2p/LinkParsing.hpp"

namespace qvn {
namespace {

struct LinkCase {
  std::string url, baseURL, uid, fragment;
};

TEST(LinkParsing, SplitsBaseUidAndFragment) {
  const std::vector<LinkCase> cases = {
      {"https://41234.relay.example/abcd1234", "https://41234.relay.example/abcd1234", "abcd1234", ""},
      {"https://41234.relay.example/abcd1234/", "https://41234.relay.example/abcd1234/", "abcd1234", ""},
      {"https://h.example/abcd1234///", "https://h.example/abcd1234/", "abcd1234", ""},
      {"http://127.0.0.1:8080/5000/xyz?a=1#KEY", "http://127.0.0.1:8080/5000/xyz", "xyz", "KEY"},
      {"http://localhost:9/5000/xyz/", "http://localhost:9/5000/xyz/", "xyz", ""},
      {"https://h.example/", "https://h.example/", "", ""},
      {"https://h.example", "https://h.example", "", ""},
      {"https://h.example//", "https://h.example/", "", ""},
      {"https://s.example/0.abc#a+b/c==", "https://s.example/0.abc", "0.abc", "a+b/c=="},
  };
  for (const auto& c : cases) {
    const auto link = parseShareLink(c.url);
    EXPECT_EQ(link.baseURL, c.baseURL) << c.url;
    EXPECT_EQ(link.uid, c.uid) << c.url;
    EXPECT_EQ(link.fragment, c.fragment) << c.url;
  }
  EXPECT_EQ(parseShareLink("http://u:p@127.0.0.1:80/x").host, "u:p@127.0.0.1:80");
}

TEST(LinkParsing, BuildsRouteURLs) {
  struct Case {
    std::string base, path;
    bool excludeUID;
    QueryParams params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://h.example/abcd1234/", "e2ee/manifest", true, {}, "https://h.example/e2ee/manifest"},
      {"https://h.example/abcd1234", "/e2ee/manifest", false, {}, "https://h.example/abcd1234/e2ee/manifest"},
      {"https://h.example/a/b", "x", true, {}, "https://h.example/a/b/x"},
      {"http://127.0.0.1:9/abcd", "//tags", true, {}, "http://127.0.0.1:9/abcd/tags"},
      {"http://127.0.0.1:9/abcd",
       "/e2ee/tags",
       false,
       {{"start", "2"}, {"skip", std::nullopt}, {"count", "100"}, {"q", "a b&c"}},
       "http://127.0.0.1:9/abcd/e2ee/tags?start=2&count=100&q=a+b%26c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildRouteURL(c.base, c.path, c.excludeUID, c.params), c.expected) << c.base << " " << c.path;
  }
}

}  // namespace
}  // namespace qvn
