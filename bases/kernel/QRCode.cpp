/*
 * Encodes a text with libqrencode, draws its modules as half-block characters and prints the
 * lines. Encoding depends on the build: without the library it yields nullopt, and printing
 * explains why no code appears. Rendering needs only the module matrix, so it works in either
 * build.
 */
#include "bases/kernel/QRCode.hpp"

#include <unistd.h>

#include <memory>

#include "bases/kernel/Print.hpp"
#include "bases/kernel/Settings.hpp"

#if defined(QVN_HAVE_QRENCODE)
#include <qrencode.h>
#endif

namespace qvn::kernel {

namespace {

constexpr const char* FULL = "\u2588";   // both modules dark
constexpr const char* UPPER = "\u2580";  // top dark
constexpr const char* LOWER = "\u2584";  // bottom dark
constexpr const char* COLOURS_ON = "\x1b[30;107m";
constexpr const char* COLOURS_OFF = "\x1b[0m";

}  // namespace

bool qrCodeSupported() {
#if defined(QVN_HAVE_QRENCODE)
  return true;
#else
  return false;
#endif
}

std::optional<QRModules> qrEncode(const std::string& text) {
#if defined(QVN_HAVE_QRENCODE)
  struct Free {
    void operator()(QRcode* code) const { QRcode_free(code); }
  };
  // Version 0 lets the library choose the smallest symbol that fits. The unique_ptr releases the
  // result on each way out.
  const std::unique_ptr<QRcode, Free> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  QRModules modules(static_cast<std::size_t>(code->width), std::vector<bool>(static_cast<std::size_t>(code->width)));
  for (int y = 0; y < code->width; ++y) {
    // Only the lowest bit of a module byte tells dark from light; the other bits carry the
    // library's own flags.
    for (int x = 0; x < code->width; ++x) modules[y][x] = (code->data[y * code->width + x] & 1) != 0;
  }
  return modules;
#else
  (void)text;
  return std::nullopt;
#endif
}

std::vector<std::string> renderQRCode(const QRModules& modules, bool colours) {
  const int size = static_cast<int>(modules.size());
  const int total = size + 2 * QR_QUIET_ZONE;
  // Takes coordinates that include the quiet zone; whatever falls outside the matrix is light,
  // which is what draws the margin.
  const auto dark = [&](int y, int x) {
    y -= QR_QUIET_ZONE;
    x -= QR_QUIET_ZONE;
    return y >= 0 && y < size && x >= 0 && x < size && modules[y][x];
  };
  std::vector<std::string> lines;
  // A 21-module code has 21 + 2 * 4 = 29 rows and so 15 lines; the last line has no lower row,
  // which counts as light.
  for (int y = 0; y < total; y += 2) {
    std::string line = colours ? COLOURS_ON : "";
    for (int x = 0; x < total; ++x) {
      const bool top = dark(y, x);
      const bool bottom = y + 1 < total && dark(y + 1, x);
      line += top && bottom ? FULL : top ? UPPER : bottom ? LOWER : " ";
    }
    // Each line switches its colours off again, so the background does not spill past the code.
    if (colours) line += COLOURS_OFF;
    lines.push_back(std::move(line));
  }
  return lines;
}

void printQRCode(const std::string& text) {
  if (!qrCodeSupported()) {
    flushPrint("QR codes are not available in this build (it was made without libqrencode).\n");
    return;
  }
  const auto modules = qrEncode(text);
  if (!modules) {
    flushPrint("The link is too long for a QR code.\n");
    return;
  }
  const bool colours = ::isatty(STDOUT_FILENO) == 1 && !noColorSetting();
  for (const auto& line : renderQRCode(*modules, colours)) flushPrint(line);
  flushPrint();
}

}  // namespace qvn::kernel
