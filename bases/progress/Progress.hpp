#pragma once
// The progress of one transfer: a live terminal bar, or a progress line every few seconds.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bases/progress/SizeFormattedBar.hpp"

namespace qvn::progress {

class Progress {
 public:
  // Prints one line (flushPrint by default).
  using LoggerCallback = std::function<void(const std::string&)>;

  // Starts the clock; with useBar the bar opens at once (on failure: one "Progress bar error" line, then lines).
  explicit Progress(std::uint64_t totalSize = 0, SizeFormatter sizeFormatter = {}, LoggerCallback loggerCallback = {},
                    double logInterval = 2.0, bool useBar = false, std::optional<std::string> barFormat = std::nullopt);
  // Finishes the bar.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Records the absolute byte count; draws the bar or writes a line when one is due.
  void update(std::uint64_t transferred, bool forceLog = false, const std::string& extraText = "");
  // Changes the bar's description (nothing without a bar).
  void setDescription(const std::string& description);
  // Sets the bar's postfix from named values "k=v, ..." (nothing without a bar).
  void setPostfix(const std::map<std::string, std::string>& values);
  // Prints a line above the bar, or through loggerCallback without one.
  void write(const std::string& text);
  // transferred × 100 / total, 0 when open-ended.
  double getPercentage() const;
  // Bytes per second since the last progress line (0 when no time has passed).
  double getSpeed() const;
  // Seconds since creation.
  double getElapsedTime() const;
  // Seconds left at the average speed since creation; infinity when unknown.
  double getRemainingTime() const;
  // "{formatted speed}/sec", or "0/sec" when the speed is not positive.
  std::string getFormattedSpeed() const;
  // Closes the bar (advanced to the total first when `complete` and the total is known); a second call does nothing.
  void finishBar(bool complete = true);

  // Bytes so far.
  std::uint64_t transferred() const { return transferred_; }
  // Bytes expected (0 = open-ended).
  std::uint64_t totalSize() const { return totalSize_; }
  // Whether a bar is in use.
  bool useBar() const { return useBar_; }
  // Whether the bar is open.
  bool hasOpenBar() const { return bar_ != nullptr; }
  // The bar, when open (tests).
  const SizeFormattedBar* bar() const { return bar_.get(); }

  // Where bars are drawn (null: standard error) and whether only a terminal gets one (tests use a file).
  static void setBarStream(std::FILE* stream, bool requireTerminal = true);

  // Multiple of this many bytes always produce a progress line.
  static constexpr std::uint64_t LINE_STEP = 5ULL * 1024 * 1024;

 private:
  using Clock = std::chrono::steady_clock;
  std::string formatBytes(std::uint64_t bytes) const;
  void writeLine(const std::string& line) const;
  void barFailed(const std::exception& error);

  std::uint64_t totalSize_;
  SizeFormatter sizeFormatter_;
  LoggerCallback loggerCallback_;
  double logInterval_;
  bool useBar_;
  std::optional<std::string> barFormat_;
  std::uint64_t transferred_ = 0;
  Clock::time_point startTime_;
  Clock::time_point lastProgressTime_;
  std::uint64_t lastProgressBytes_ = 0;
  std::string lastExtraText_;
  bool lineWritten_ = false;  // whether lastProgressBytes_ and lastExtraText_ describe a line already due
  std::unique_ptr<SizeFormattedBar> bar_;
};

// A bar on its own (description "Progress" by default).
std::unique_ptr<SizeFormattedBar> createProgressBar(std::uint64_t total, const std::string& description = "Progress",
                                                    SizeFormatter formatter = {},
                                                    SizeFormattedBar::Options options = {});

}  // namespace qvn::progress
