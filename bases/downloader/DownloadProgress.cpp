/*
 * Turns absolute byte counts into a bar or progress lines through progress::Progress. The highest
 * count is remembered, so a transfer that takes over from another can continue the same display.
 * finish() closes it once, and the destructor closes it as incomplete when nobody has.
 */
#include "bases/downloader/DownloadProgress.hpp"

#include <algorithm>

#include "bases/progress/Progress.hpp"
#include "bases/util/FormatSize.hpp"

namespace qvn::downloader {

namespace {
// The default known-total layout, led by the current status instead of a fixed label and without the rate.
constexpr const char* KNOWN_SIZE_LAYOUT =
    "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}]{postfix}";
}  // namespace

DownloadProgress::DownloadProgress(std::uint64_t totalSize, Logger logger, bool useBar)
    : logger_(std::move(logger)), totalSize_(totalSize) {
  std::optional<std::string> layout;
  if (totalSize > 0) layout = KNOWN_SIZE_LAYOUT;
  progress_ = std::make_unique<progress::Progress>(
      totalSize, [](std::uint64_t bytes) { return util::formatSize(bytes); },
      [this](const std::string& line) {
        if (logger_) logger_(line);
      },
      2.0, useBar, layout);
}

DownloadProgress::~DownloadProgress() { finish(false); }

void DownloadProgress::setDescription(const std::string& description) {
  description_ = description;
  progress_->setDescription(description);
}

void DownloadProgress::update(std::uint64_t transferred, bool forceLog, const std::string& postfix) {
  transferred_ = std::max(transferred_, transferred);
  if (!finished_) progress_->update(transferred, forceLog, postfix);
}

void DownloadProgress::advanceTo(std::uint64_t position) {
  // With 500 shown, a position of 300 is ignored and 800 moves the display, so a resume position
  // cannot pull it back.
  if (position > transferred_) update(position);
}

void DownloadProgress::finish(bool complete) {
  if (finished_) return;
  // Set before finishBar(), so that an exception there does not lead the destructor to close the
  // display a second time.
  finished_ = true;
  progress_->finishBar(complete);
}

void DownloadProgress::write(const std::string& text) { progress_->write(text); }

}  // namespace qvn::downloader
