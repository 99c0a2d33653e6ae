/*
 * Tracks the byte count of one transfer and shows it either as a live bar or as occasional text
 * lines. The constructor chooses the mode, and update feeds the count to an open bar and decides
 * when a line is due. A bar that throws is dropped through barFailed, after which later updates
 * write lines instead. The marks left by the last due line serve both the line timing and
 * getSpeed, so they advance in bar mode too.
 */
#include "bases/progress/Progress.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/util/FormatSize.hpp"

namespace qvn::progress {

namespace {

struct BarStream {
  std::FILE* stream = nullptr;  // null: standard error
  bool requireTerminal = true;
};

// One setting shared by the whole process. It is read in the Progress constructor, so changing it
// affects only objects created afterwards.
BarStream& barStream() {
  static BarStream instance;
  return instance;
}

}  // namespace

void Progress::setBarStream(std::FILE* stream, bool requireTerminal) { barStream() = {stream, requireTerminal}; }

Progress::Progress(std::uint64_t totalSize, SizeFormatter sizeFormatter, LoggerCallback loggerCallback,
                   double logInterval, bool useBar, std::optional<std::string> barFormat)
    : totalSize_(totalSize),
      sizeFormatter_(std::move(sizeFormatter)),
      loggerCallback_(std::move(loggerCallback)),
      logInterval_(logInterval),
      useBar_(useBar),
      barFormat_(std::move(barFormat)),
      startTime_(Clock::now()),
      lastProgressTime_(startTime_) {
  if (!useBar_) return;
  const BarStream target = barStream();
  std::FILE* out = target.stream ? target.stream : stderr;
  if (target.requireTerminal && !::isatty(::fileno(out))) {
    // Nobody watches a bar in a pipe or a log file: lines serve better there.
    useBar_ = false;
    return;
  }
  SizeFormattedBar::Options options;
  options.total = totalSize_;
  options.formatter = sizeFormatter_;
  options.barFormat = barFormat_;
  options.out = out;
  // Opening a bar draws its first frame, so a throwing formatter or an unwritable stream shows up
  // here. The second attempt leaves out both the custom formatter and the custom layout.
  try {
    bar_ = std::make_unique<SizeFormattedBar>(options);
  } catch (const std::exception&) {
    // The customised bar failed: a plain one with automatic unit scaling.
    try {
      SizeFormattedBar::Options plain;
      plain.total = totalSize_;
      plain.scaleUnits = true;
      plain.out = out;
      bar_ = std::make_unique<SizeFormattedBar>(plain);
    } catch (const std::exception& e) {
      barFailed(e);
    }
  }
}

Progress::~Progress() {
  // An exception must not leave a destructor, as that would end the program.
  try {
    finishBar();
  } catch (...) {
  }
}

std::string Progress::formatBytes(std::uint64_t bytes) const {
  return sizeFormatter_ ? sizeFormatter_(bytes) : util::formatSize(bytes);
}

void Progress::writeLine(const std::string& line) const {
  if (loggerCallback_)
    loggerCallback_(line);
  else
    kernel::flushPrint(line);
}

// Clearing useBar_ is what switches update over to text lines; resetting bar_ alone would leave
// the transfer silent.
void Progress::barFailed(const std::exception& error) {
  writeLine(std::string("Progress bar error: ") + error.what());
  useBar_ = false;
  bar_.reset();
}

void Progress::update(std::uint64_t transferred, bool forceLog, const std::string& extraText) {
  transferred_ = transferred;
  const auto now = Clock::now();
  if (bar_) {
    try {
      // The postfix is set first because setCount may draw a frame at once. This also replaces
      // whatever Progress::setPostfix had stored.
      bar_->setPostfix(extraText.empty() ? "" : " " + extraText);
      // The bar follows the highest count seen: a count that drops and climbs again must not overshoot.
      bar_->setCount(transferred);
      // This closes the bar but leaves useBar_ true, so no text lines follow a completed bar.
      if (totalSize_ > 0 && transferred >= totalSize_) finishBar();
    } catch (const std::exception& e) {
      barFailed(e);
    }
  }
  const double sinceLine = std::chrono::duration<double>(now - lastProgressTime_).count();
  // A line that would only repeat the previous one is never due, forced or not; a multiple of the
  // step counts only once the transfer has moved on by a twentieth of its size, so a large transfer
  // writes a bounded number of lines.
  const bool moved = !lineWritten_ || transferred != lastProgressBytes_ || extraText != lastExtraText_;
  // A count that has dropped gives 0 here instead of wrapping round to a huge unsigned number.
  const std::uint64_t sinceLineBytes = transferred > lastProgressBytes_ ? transferred - lastProgressBytes_ : 0;
  // For a total of 1 GiB a twentieth is about 51.2 MiB, so after a line at 0 the next step line
  // comes at 55 MiB, the first multiple of 5 MiB past that. With an unknown total the twentieth is
  // 0 and every multiple qualifies.
  const bool stepDue = transferred % LINE_STEP == 0 && (!lineWritten_ || sinceLineBytes >= totalSize_ / 20);
  const bool due = moved && (forceLog || stepDue || sinceLine >= logInterval_);
  if (!due) return;
  if (!useBar_) {
    char percentage[32];
    std::snprintf(percentage, sizeof(percentage), "%.2f", getPercentage());
    std::string line = "Progress: " + formatBytes(transferred) + "/" + formatBytes(totalSize_) + " (" + percentage +
                       "%), " + formatBytes(static_cast<std::uint64_t>(getSpeed())) + "/sec";
    if (!extraText.empty()) line += ", " + extraText;
    writeLine(line);
  }
  // These marks move only after the line is built, because getSpeed measures from the previous
  // ones.
  lastProgressTime_ = now;
  lastProgressBytes_ = transferred;
  lastExtraText_ = extraText;
  lineWritten_ = true;
}

void Progress::setDescription(const std::string& description) {
  if (bar_) bar_->setDescription(description);
}

void Progress::setPostfix(const std::map<std::string, std::string>& values) {
  if (!bar_) return;
  std::string postfix;
  // The map orders the pairs by name: a=1 and b=2 give ", a=1, b=2", the leading comma separating
  // them from the text before.
  for (const auto& [name, value] : values) postfix += (postfix.empty() ? "" : ", ") + name + "=" + value;
  bar_->setPostfix(postfix.empty() ? "" : ", " + postfix);
}

void Progress::write(const std::string& text) {
  if (bar_) {
    try {
      bar_->write(text);
      return;
    } catch (const std::exception& e) {
      // After a failure control falls through to writeLine, so the text is still printed.
      barFailed(e);
    }
  }
  writeLine(text);
}

double Progress::getPercentage() const {
  if (totalSize_ == 0) return 0.0;
  return static_cast<double>(transferred_) * 100.0 / static_cast<double>(totalSize_);
}

// This is the recent speed since the last due line, not the average over the transfer. The smaller
// count is subtracted from the larger and the sign added afterwards, so a count that went back
// gives a negative speed.
double Progress::getSpeed() const {
  const double seconds = std::chrono::duration<double>(Clock::now() - lastProgressTime_).count();
  if (seconds <= 0) return 0.0;
  const double bytes = transferred_ >= lastProgressBytes_ ? static_cast<double>(transferred_ - lastProgressBytes_)
                                                          : -static_cast<double>(lastProgressBytes_ - transferred_);
  return bytes / seconds;
}

double Progress::getElapsedTime() const { return std::chrono::duration<double>(Clock::now() - startTime_).count(); }

double Progress::getRemainingTime() const {
  const double infinite = std::numeric_limits<double>::infinity();
  const double elapsed = getElapsedTime();
  if (transferred_ == 0 || elapsed <= 0 || totalSize_ == 0) return infinite;
  const double average = static_cast<double>(transferred_) / elapsed;
  if (average <= 0) return infinite;
  // 25 of 100 bytes in 5 seconds average 5 bytes per second, leaving 15 seconds. A count beyond
  // the total leaves 0.
  const double left = totalSize_ > transferred_ ? static_cast<double>(totalSize_ - transferred_) : 0.0;
  return left / average;
}

std::string Progress::getFormattedSpeed() const {
  const double speed = getSpeed();
  if (speed <= 0) return "0/sec";
  return formatBytes(static_cast<std::uint64_t>(speed)) + "/sec";
}

void Progress::finishBar(bool complete) {
  if (!bar_) return;
  // Ownership is taken before anything can throw, so bar_ is already null if closing fails and a
  // repeated call returns at once.
  std::unique_ptr<SizeFormattedBar> bar = std::move(bar_);
  try {
    // With complete false the bar keeps the count it reached, which suits a transfer that stopped
    // early.
    if (complete && totalSize_ > 0) bar->setCount(totalSize_);
    bar->close();
  } catch (const std::exception& e) {
    kernel::getLogger("Progress")->debug("Exception during progress bar cleanup: {}", e.what());
  }
}

std::unique_ptr<SizeFormattedBar> createProgressBar(std::uint64_t total, const std::string& description,
                                                    SizeFormatter formatter, SizeFormattedBar::Options options) {
  options.total = total;
  options.description = description;
  // The total and description arguments replace those in options, while a formatter already in
  // options survives when none is passed.
  if (formatter) options.formatter = std::move(formatter);
  return std::make_unique<SizeFormattedBar>(std::move(options));
}

}  // namespace qvn::progress
