/*
 * Draws a one-line progress bar that is redrawn in place on a stream. Changes to the count,
 * description and postfix are stored first and become visible with the next draw, which advance
 * limits by a minimum interval. Each draw calls render, which expands the layout's placeholders
 * and sizes the bar to the columns left over. close draws a last frame ending in a newline, after
 * which the count no longer moves.
 */
#include "bases/progress/SizeFormattedBar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "bases/util/FormatSize.hpp"

namespace qvn::progress {

namespace {

// Columns taken by UTF-8 text (one per code point; the bar's blocks are single-width).
std::size_t displayWidth(const std::string& text) {
  // Bytes of the form 10xxxxxx continue a code point and are not counted, so the three bytes of
  // "█" make one column.
  std::size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

// The longest prefix of the text that takes at most `width` columns.
std::string fitColumns(const std::string& text, std::size_t width) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skipping continuation bytes means a cut falls only at the start of a code point, never
    // inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (used == width) return text.substr(0, i);
    ++used;
  }
  return text;
}

std::string clock(double seconds) {
  // An unknown remaining time arrives as NAN and is shown as "?". Otherwise 125 seconds give
  // "02:05" and 3725 give "1:02:05".
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  const auto total = static_cast<long long>(seconds);
  const long long hours = total / 3600, minutes = (total % 3600) / 60, secs = total % 60;
  char buffer[32];
  if (hours > 0)
    std::snprintf(buffer, sizeof(buffer), "%lld:%02lld:%02lld", hours, minutes, secs);
  else
    std::snprintf(buffer, sizeof(buffer), "%02lld:%02lld", minutes, secs);
  return buffer;
}

std::string blocks(double fraction, int width) {
  static const char* partial[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  if (width <= 0) return "";
  // A count above the total would otherwise make the bar wider than its space.
  fraction = std::clamp(fraction, 0.0, 1.0);
  const double filled = fraction * width;
  const int full = static_cast<int>(filled);
  // The last cell is drawn in eighths: a fraction of 0.37 over 10 columns fills 3.7, which is 3
  // full blocks, the five-eighths block and 6 spaces.
  const int eighths = static_cast<int>((filled - full) * 8);
  std::string out;
  for (int i = 0; i < full; ++i) out += "█";
  int used = full;
  if (full < width) {
    out += partial[eighths];
    if (eighths > 0) ++used;
  }
  out += std::string(static_cast<std::size_t>(width - used), ' ');
  return out;
}

// Plain bar's formatting: automatic scaling with the unit "B".
std::string scaled(double value) {
  static const char* prefixes[] = {"", "k", "M", "G", "T", "P"};
  int index = 0;
  // The limit is 999.5 because "%.0f" would round such a value up to 1000. 1500 becomes "1.50kB",
  // and the index stops at the last prefix.
  while (value >= 999.5 && index < 5) {
    value /= 1000.0;
    ++index;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), index == 0 ? "%.0f%sB" : "%.2f%sB", value, prefixes[index]);
  return buffer;
}

}  // namespace

SizeFormattedBar::SizeFormattedBar(Options options) : options_(std::move(options)) {
  if (!options_.out) throw std::runtime_error("no output stream for the progress bar");
  start_ = lastDraw_ = std::chrono::steady_clock::now();
  // The first frame is drawn at once, so construction throws if the stream cannot be written.
  draw(false);
}

SizeFormattedBar::~SizeFormattedBar() {
  try {
    close();
  } catch (...) {
  }
}

void SizeFormattedBar::advance(std::uint64_t n) {
  if (closed_) return;
  count_ += n;
  const auto now = std::chrono::steady_clock::now();
  // The count is updated even when no frame is due, so the next frame drawn catches up.
  if (now - lastDraw_ >= options_.minRedraw) draw(false);
}

void SizeFormattedBar::setCount(std::uint64_t count) {
  // Counts are absolute here; a lower or equal one is ignored, which also keeps the unsigned
  // subtraction from wrapping.
  if (count > count_) advance(count - count_);
}

void SizeFormattedBar::setDescription(const std::string& description) { options_.description = description; }

void SizeFormattedBar::setPostfix(const std::string& postfix) { postfix_ = postfix; }

void SizeFormattedBar::write(const std::string& line) {
  // Returns to column 0 and erases the bar, so the text takes its place; an open bar is then
  // redrawn on the line below.
  const std::string out = "\r\033[K" + line + "\n";
  std::fwrite(out.data(), 1, out.size(), options_.out);
  if (!closed_)
    draw(false);
  else
    std::fflush(options_.out);
}

void SizeFormattedBar::refresh() {
  if (!closed_) draw(false);
}

void SizeFormattedBar::close() {
  if (closed_) return;
  // The final frame ignores the minimum interval. closed_ is set only after it succeeds, so if
  // draw throws, the destructor tries once more and swallows the error.
  draw(true);
  closed_ = true;
}

std::string SizeFormattedBar::expand(const std::string& layout, int barWidth, double elapsed) const {
  // The average since the bar was created, unlike Progress::getSpeed, which measures from the last
  // line.
  const double rate = elapsed > 0 ? static_cast<double>(count_) / elapsed : 0.0;
  auto fmt = [this](double bytes) {
    if (options_.scaleUnits || !options_.formatter) {
      if (options_.scaleUnits) return scaled(bytes);
      return util::formatSize(static_cast<std::uint64_t>(bytes));
    }
    return options_.formatter(static_cast<std::uint64_t>(bytes));
  };
  const bool known = options_.total > 0;
  const double fraction = known ? static_cast<double>(count_) / static_cast<double>(options_.total) : 0.0;
  // Capping the count at the total keeps the unsigned difference from wrapping and gives zero time
  // left once the total is passed.
  const double remaining =
      known && rate > 0 ? static_cast<double>(options_.total - std::min(count_, options_.total)) / rate : NAN;
  char percentage[16];
  std::snprintf(percentage, sizeof(percentage), "%3.0f", fraction * 100.0);
  // Names include their closing brace, so "{n}" cannot match the start of "{n_fmt}".
  const std::pair<const char*, std::string> fields[] = {
      {"{desc}", options_.description},
      {"{percentage:3.0f}", percentage},
      {"{percentage}", percentage},
      {"{bar}", blocks(fraction, barWidth)},
      {"{n_fmt}", fmt(static_cast<double>(count_))},
      {"{total_fmt}", known ? fmt(static_cast<double>(options_.total)) : "?"},
      {"{n}", std::to_string(count_)},
      {"{total}", known ? std::to_string(options_.total) : "?"},
      {"{elapsed}", clock(elapsed)},
      {"{remaining}", clock(remaining)},
      {"{rate_fmt}", rate > 0 ? fmt(rate) + "/sec" : "0/sec"},
      {"{postfix}", postfix_},
  };
  std::string out;
  // The layout is read once and inserted values are not scanned again, so a description containing
  // "{bar}" appears literally. Unknown placeholders are copied through character by character.
  for (std::size_t i = 0; i < layout.size();) {
    bool replaced = false;
    if (layout[i] == '{') {
      for (const auto& [name, value] : fields) {
        const std::size_t length = std::char_traits<char>::length(name);
        if (layout.compare(i, length, name) == 0) {
          out += value;
          i += length;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(layout[i++]);
  }
  return out;
}

int SizeFormattedBar::lineWidth() const {
  if (options_.columns > 0) return options_.columns;
  // Asked at every frame, so a resized terminal gets the new width at the next redraw. A line that
  // filled the last column would leave the cursor waiting to wrap, and the next frame's erase or a
  // resize would then scroll.
  winsize size{};
  if (::ioctl(::fileno(options_.out), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  // Used when the stream has no terminal size to report, such as a regular file.
  return 100;
}

std::string SizeFormattedBar::render() const {
  const std::string layout = options_.barFormat   ? *options_.barFormat
                             : options_.total > 0 ? KNOWN_TOTAL_FORMAT
                                                  : OPEN_ENDED_FORMAT;
  // One clock reading for both passes, so the rate text cannot change width between them.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const int columns = lineWidth();
  if (layout.find("{bar}") == std::string::npos) return fitColumns(expand(layout, 0, elapsed), columns);
  // The first pass expands the layout with an empty bar to measure the rest: with 79 columns and
  // 50 taken, the bar gets 29. It keeps at least one column, and fitColumns trims the line if that
  // is too much.
  const std::size_t rest = displayWidth(expand(layout, 0, elapsed));
  const int width = std::max(1, columns - static_cast<int>(rest));
  return fitColumns(expand(layout, width, elapsed), columns);
}

void SizeFormattedBar::draw(bool final) {
  lastDraw_ = std::chrono::steady_clock::now();
  // The erase code comes after the text, so leftovers of a longer previous frame disappear without
  // blanking the line first.
  const std::string out = "\r" + render() + "\033[K" + (final ? "\n" : "");
  // Flushing is needed because a frame normally ends without a newline and could stay in the
  // buffer. Progress catches this exception and goes over to text lines.
  if (std::fwrite(out.data(), 1, out.size(), options_.out) != out.size() || std::fflush(options_.out) != 0)
    throw std::runtime_error("cannot draw the progress bar");
}

}  // namespace qvn::progress
