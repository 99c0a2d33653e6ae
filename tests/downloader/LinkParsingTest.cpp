#include <gtest/gtest.h>

#include "bases/downloader/LinkParsing.hpp"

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
    const auto link = downloader::parseShareLink(c.url);
    EXPECT_EQ(link.baseURL, c.baseURL) << c.url;
    EXPECT_EQ(link.uid, c.uid) << c.url;
    EXPECT_EQ(link.fragment, c.fragment) << c.url;
  }
  EXPECT_EQ(downloader::parseShareLink("http://u:p@127.0.0.1:80/x").host, "u:p@127.0.0.1:80");
}

TEST(LinkParsing, VeryLongLinksAreSplitWithoutExhaustingTheStack) {
  // A recursive pattern matcher needs stack in proportion to the link; a pasted 200 kB link crashed it.
  const std::string segment(200000, 'a');
  const auto link = downloader::parseShareLink("https://h.example/" + segment + "/");
  EXPECT_EQ(link.uid, segment);
  EXPECT_EQ(link.baseURL, "https://h.example/" + segment + "/");
  EXPECT_EQ(downloader::buildRouteURL("https://h.example/" + segment, "/offer", true), "https://h.example/offer");
}

TEST(LinkParsing, UploadModeIsAServiceLinkWhoseUidStartsWithZeroDot) {
  // Items the service stores carry uids beginning "0."; only on the service's own hosts does that
  // mean anything. A live share may well have such a uid elsewhere and must keep WebRTC.
  struct Case {
    std::string url, serviceDomain;
    bool uploadMode;
  };
  const std::vector<Case> cases = {
      {"https://quorvane.example/0.abc123", "quorvane.example", true},
      {"https://quorvane.example/0.abc123/#a2V5", "quorvane.example", true},
      {"https://dl.QUORVANE.example/files/0.x", "quorvane.example", true},  // subdomain, any case
      {"https://quorvane.example/0.", "quorvane.example", true},
      {"https://quorvane.example/abc123", "quorvane.example", false},       // live share on the service
      {"https://quorvane.example/0abc", "quorvane.example", false},         // "0" without the dot
      {"https://quorvane.example/x0.abc", "quorvane.example", false},       // "0." not at the start
      {"https://quorvane.example/0.abc/def", "quorvane.example", false},    // the uid is the last segment
      {"https://quorvane.example/", "quorvane.example", false},             // no uid at all
      {"https://41234.relay.example/0.abc123", "quorvane.example", false},  // not a service host
      {"http://127.0.0.1:8080/5000/0.abc", "quorvane.example", false},
      {"https://quorvane.example/0.abc123", "", false},  // no service domain configured
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloader::isUploadModeLink(downloader::parseShareLink(c.url), c.serviceDomain), c.uploadMode)
        << c.url << " with service domain '" << c.serviceDomain << "'";
  }
}

TEST(LinkParsing, BuildsRouteURLs) {
  struct Case {
    std::string base, path;
    bool excludeUID;
    downloader::QueryParams params;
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
    EXPECT_EQ(downloader::buildRouteURL(c.base, c.path, c.excludeUID, c.params), c.expected) << c.base << " " << c.path;
  }
}

}  // namespace
}  // namespace qvn
