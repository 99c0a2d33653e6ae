/*
 * Encodes a text to QR modules, draws them as terminal lines and reads the lines back, so that the
 * drawing is checked by what it shows rather than by its bytes. The parsed result must equal the
 * modules with a light quiet zone around them, both with and without colours. A second test pins
 * the input length limit. Both are skipped when the build has no encoder.
 */
#include <gtest/gtest.h>

#include "bases/kernel/QRCode.hpp"

namespace qvn {
namespace {

// Reads drawn lines back into modules: each character holds a top and a bottom module.
kernel::QRModules parseDrawing(const std::vector<std::string>& lines) {
  kernel::QRModules rows;
  for (std::string line : lines) {
    // The colour escapes have to go first, because the loop below takes any byte other than a
    // space as the start of a glyph.
    for (const std::string escape : {"\x1b[30;107m", "\x1b[0m"}) {
      if (const auto at = line.find(escape); at != std::string::npos) line.erase(at, escape.size());
    }
    std::vector<bool> top;
    std::vector<bool> bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      // Each block glyph is three bytes in UTF-8, while a space is one, so the index moves by
      // bytes and not by characters.
      const std::string glyph = line.substr(i, 3);
      EXPECT_TRUE(glyph == "\u2588" || glyph == "\u2580" || glyph == "\u2584") << "unexpected glyph in " << line;
      top.push_back(glyph != "\u2584");
      bottom.push_back(glyph != "\u2580");
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(QRCodeTest, TheDrawingGivesBackTheModulesInsideTheirQuietZone) {
  if (!kernel::qrCodeSupported()) GTEST_SKIP() << "built without libqrencode";
  const auto modules = kernel::qrEncode("https://40123.relay.example/AbCd1234");
  ASSERT_TRUE(modules);
  const std::size_t size = modules->size();
  ASSERT_GE(size, 21u);
  EXPECT_EQ((size - 21) % 4, 0u);  // QR sizes are 21 + 4 per version
  // The finder pattern's corner: a dark 7-module ring with a light one inside.
  EXPECT_TRUE((*modules)[0][0] && (*modules)[0][6] && (*modules)[6][0] && !(*modules)[1][1]);

  const std::size_t total = size + 2 * kernel::QR_QUIET_ZONE;
  for (const bool colours : {false, true}) {
    const auto lines = kernel::renderQRCode(*modules, colours);
    // Two module rows share a line, rounded up: 29 rows take 15 lines. The parser then yields a
    // 30th row, which counts as outside and must be light.
    ASSERT_EQ(lines.size(), (total + 1) / 2) << colours;
    const kernel::QRModules drawn = parseDrawing(lines);
    for (std::size_t y = 0; y < drawn.size(); ++y) {
      ASSERT_EQ(drawn[y].size(), total) << "row " << y;
      for (std::size_t x = 0; x < total; ++x) {
        const bool inside = y >= kernel::QR_QUIET_ZONE && y < kernel::QR_QUIET_ZONE + size &&
                            x >= kernel::QR_QUIET_ZONE && x < kernel::QR_QUIET_ZONE + size;
        const bool expected = inside && (*modules)[y - kernel::QR_QUIET_ZONE][x - kernel::QR_QUIET_ZONE];
        ASSERT_EQ(drawn[y][x], expected) << "module " << x << "," << y << " colours=" << colours;
      }
    }
    if (colours) {
      for (const auto& line : lines) EXPECT_EQ(line.rfind("\x1b[30;107m", 0), 0u);
    }
  }
}

TEST(QRCodeTest, TextBeyondTheLargestCodeIsRefused) {
  if (!kernel::qrCodeSupported()) GTEST_SKIP() << "built without libqrencode";
  // Lowercase text needs byte mode, where the largest code holds 2953 bytes at the lowest error
  // correction, so 4000 cannot fit at any level.
  EXPECT_FALSE(kernel::qrEncode(std::string(4000, 'a')));
  EXPECT_TRUE(kernel::qrEncode(std::string(2000, 'a')));
}

}  // namespace
}  // namespace qvn
