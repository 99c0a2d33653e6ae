/*
 * Exercises a header list that keeps insertion order and duplicates while looking names up without
 * regard to case. The tests build lists with add, set or an initializer list and compare them
 * through lookups, size and equality.
 */
#include <gtest/gtest.h>

#include "bases/util/HeaderList.hpp"

namespace qvn {
namespace {

TEST(HeaderList, AddKeepsEveryFieldAndGetFindsTheFirstOfAnyCase) {
  util::HeaderList headers;
  headers.add("Content-Length", "5");
  headers.add("X-Seen", "one");
  headers.add("x-seen", "two");
  EXPECT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers.get("X-SEEN"), "one");
  EXPECT_EQ(headers.get("content-length"), "5");
  EXPECT_TRUE(headers.has("x-SEEN"));
  EXPECT_FALSE(headers.has("Range"));
  EXPECT_EQ(headers.get("Range"), std::nullopt);
}

TEST(HeaderList, SetReplacesTheFirstFieldInPlaceOrAppends) {
  util::HeaderList headers = {{"Authorization", "Basic a"}, {"User-Agent", "qvn"}, {"user-agent", "other"}};
  // Only the value of the first match changes: its name keeps the spelling "User-Agent", and the
  // later "user-agent" field keeps "other".
  headers.set("USER-AGENT", "custom");
  headers.set("Range", "bytes=5-");
  const util::HeaderList expected = {
      {"Authorization", "Basic a"}, {"User-Agent", "custom"}, {"user-agent", "other"}, {"Range", "bytes=5-"}};
  EXPECT_EQ(headers, expected);
  // Order is part of the value: the same fields in another order are another list.
  EXPECT_NE(
      headers,
      (util::HeaderList{
          {"Range", "bytes=5-"}, {"Authorization", "Basic a"}, {"User-Agent", "custom"}, {"user-agent", "other"}}));
}

}  // namespace
}  // namespace qvn
