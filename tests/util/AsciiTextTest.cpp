/*
 * Runs the ASCII trimming, case and percent-coding helpers over tables of literal inputs and
 * expected results. The percent table is checked in both directions, so a row pins the encoder and
 * the decoder together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bases/util/AsciiText.hpp"

namespace qvn {
namespace {

TEST(AsciiTrim, EachSetDropsItsOwnCharactersAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string_view drop;
    std::string expected;
  };
  // The sets differ in the control characters: "\f a \v" stays whole under ASCII_SPACE but becomes
  // "a" under ASCII_WHITESPACE, and HTTP_OWS strips a tab yet stops at a carriage return.
  const std::vector<Case> cases = {
      {" \t a b \r\n", util::ASCII_SPACE, "a b"},
      {"\f a \v", util::ASCII_SPACE, "\f a \v"},
      {"\f a \v", util::ASCII_WHITESPACE, "a"},
      {"\t a \r", util::HTTP_OWS, "a \r"},
      {" \t\r\n", util::ASCII_SPACE, ""},
      {"", util::ASCII_WHITESPACE, ""},
      {"x", util::HTTP_OWS, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::asciiTrim(c.text, c.drop), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(util::asciiTrim("  plain  "), "plain");
}

TEST(AsciiCase, OnlyAsciiLettersChangeCase) {
  // The bytes C3 84 form one UTF-8 letter and must pass through unchanged.
  const std::string mixed = "Ab-Z\xC3\x84z9";
  EXPECT_EQ(util::asciiLower(mixed), "ab-z\xC3\x84z9");
  EXPECT_EQ(util::asciiUpper(mixed), "AB-Z\xC3\x84Z9");
  struct Case {
    std::string a, b;
    bool equal;
  };
  // "[" and "{" differ by 0x20, just as "A" and "a" do, so a comparison that merely ignores that
  // bit would fail here.
  const std::vector<Case> cases = {
      {"Content-Length", "content-length", true},
      {"RANGE", "range", true},
      {"Range", "Ranges", false},
      {"\xC3\x84", "\xC3\xA4", false},
      {"", "", true},
      {"[", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(util::asciiEqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AsciiTextTest, PercentEncodeKeepsOnlyUnreservedAndTheChosenExtras) {
  struct Case {
    std::string text, keepAlso, encoded;
  };
  // The row with a zero byte passes its length, since the literal alone would end at "a".
  const std::vector<Case> cases = {
      {"a-Z.9_~", "", "a-Z.9_~"},
      {"dir/file name.txt", "", "dir%2Ffile%20name.txt"},
      {"dir/file name.txt", "/", "dir/file%20name.txt"},
      {"\xC3\xA4+&=%", "", "%C3%A4%2B%26%3D%25"},
      {std::string("a\0b", 3), "", "a%00b"},
      {"\x7F\xFF", "", "%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::percentEncode(c.text, c.keepAlso), c.encoded) << c.text;
    EXPECT_EQ(util::percentDecode(c.encoded), c.text) << c.encoded;
  }
}

}  // namespace
}  // namespace qvn
