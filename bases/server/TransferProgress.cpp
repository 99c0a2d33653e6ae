/*
 * Turns the counts a download reports into a progress display and a single ending. update may run
 * many times, then either finish or cut sets ended, after which further calls of the three change
 * nothing. The state lives in Impl, and delivered never goes down, so the display does not run
 * backwards.
 */
#include "bases/server/TransferProgress.hpp"

#include <algorithm>

#include "bases/kernel/Print.hpp"
#include "bases/progress/Progress.hpp"
#include "bases/util/FormatSize.hpp"

namespace qvn::server {

struct TransferProgress::Impl {
  std::uint64_t expected;
  std::uint64_t delivered = 0;
  bool ended = false;
  LineSink printError;
  progress::Progress progress;
  Impl(std::uint64_t total, bool useBar, LineSink printLine, LineSink error)
      : expected(total),
        printError(error ? std::move(error) : LineSink([](const std::string& line) { kernel::flushPrintError(line); })),
        progress(
            total, [](std::uint64_t bytes) { return util::formatSize(bytes); },
            printLine ? std::move(printLine) : LineSink([](const std::string& line) { kernel::flushPrint(line); }), 2.0,
            useBar) {}
};

TransferProgress::TransferProgress(std::uint64_t expected, bool useBar, LineSink printLine, LineSink printError)
    : impl_(std::make_unique<Impl>(expected, useBar, std::move(printLine), std::move(printError))) {}

TransferProgress::~TransferProgress() {
  // A sink may throw, and an exception leaving a destructor would terminate the program.
  try {
    cut();
  } catch (...) {
  }
}

void TransferProgress::update(std::uint64_t written, std::uint64_t unacknowledged) {
  if (impl_->ended) return;
  // The unacknowledged count can include header bytes and exceed written; min then gives 0 instead
  // of wrapping: 100 written with 300 outstanding counts as 0.
  const std::uint64_t arrived = written - std::min(written, unacknowledged);
  if (arrived < impl_->delivered) return;
  impl_->delivered = arrived;
  impl_->progress.update(arrived);
}

void TransferProgress::finish(std::uint64_t written) {
  if (impl_->ended) return;
  impl_->delivered = std::max(impl_->delivered, written);
  impl_->progress.update(impl_->delivered, true);
  impl_->progress.finishBar(true);
  impl_->ended = true;
}

void TransferProgress::cut() {
  if (impl_->ended) return;
  // Set before anything is printed, so a throwing sink does not make the destructor print the line
  // again.
  impl_->ended = true;
  impl_->progress.finishBar(false);
  // One decimal: without it a transfer cut close to its end would read "5M of 5M".
  std::string line = "Transfer cut at " + util::formatSize(impl_->delivered, 1);
  if (impl_->expected > 0) line += " of " + util::formatSize(impl_->expected, 1);
  impl_->printError(line);
}

std::uint64_t TransferProgress::delivered() const { return impl_->delivered; }

}  // namespace qvn::server
