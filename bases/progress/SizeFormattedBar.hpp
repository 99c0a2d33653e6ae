#pragma once
// A terminal progress bar of our own: byte counts and speed through a size formatter, Unicode blocks,
// redrawn at most a few times a second, left on screen when finished.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace qvn::progress {

// Turns a byte count into text (formatSize by default).
using SizeFormatter = std::function<std::string(std::uint64_t)>;

class SizeFormattedBar {
 public:
  struct Options {
    std::uint64_t total = 0;                   // 0 = open-ended
    std::string description = "Progress";      // shown before the bar
    SizeFormatter formatter;                   // empty = formatSize
    std::optional<std::string> barFormat;      // the caller's layout (fields below), replacing the defaults
    int columns = 0;                           // the width of the whole line; 0 = the terminal's, read per frame
                                               // (one column short of it), or 100 when `out` is no terminal
    bool scaleUnits = false;                   // plain bar: automatic unit scaling instead of the formatter
    std::FILE* out = stderr;                   // where the bar is drawn
    std::chrono::milliseconds minRedraw{200};  // redraw at most this often
  };

  // Opens the bar and draws it once; throws std::runtime_error when it cannot be drawn.
  explicit SizeFormattedBar(Options options);
  ~SizeFormattedBar();
  SizeFormattedBar(const SizeFormattedBar&) = delete;
  SizeFormattedBar& operator=(const SizeFormattedBar&) = delete;

  // Moves the bar forward by n bytes (redraws when due).
  void advance(std::uint64_t n);
  // Sets the count directly (never below the current one).
  void setCount(std::uint64_t count);
  // Current count.
  std::uint64_t count() const { return count_; }
  // The total (0 = open-ended).
  std::uint64_t total() const { return options_.total; }
  // Changes the description.
  void setDescription(const std::string& description);
  // Sets the text after the bar (empty clears it).
  void setPostfix(const std::string& postfix);
  // Prints a line above the bar without disturbing it.
  void write(const std::string& line);
  // Draws now, whatever the redraw limit.
  void refresh();
  // Draws a last time and leaves the line on screen; later calls do nothing.
  void close();
  // Whether close has run.
  bool closed() const { return closed_; }
  // The line as it would be drawn now (without terminal control characters), for tests and logs.
  std::string render() const;

  // Fields of a layout: {desc} {percentage} {bar} {n_fmt} {total_fmt} {elapsed} {remaining} {rate_fmt} {postfix}.
  static constexpr const char* KNOWN_TOTAL_FORMAT =
      "Progress: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, {rate_fmt}]{postfix}";
  static constexpr const char* OPEN_ENDED_FORMAT = "{desc}: {n_fmt} [{elapsed}, {rate_fmt}]{postfix}";

 private:
  std::string expand(const std::string& layout, int barWidth, double elapsed) const;
  int lineWidth() const;
  void draw(bool final);

  Options options_;
  std::uint64_t count_ = 0;
  std::string postfix_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool closed_ = false;
};

}  // namespace qvn::progress
