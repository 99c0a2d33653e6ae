#include "bases/server/TransferProgress.hpp"

#include "bases/kernel/FormatSize.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/progress/Progress.hpp"

namespace qvn {

struct TransferProgress::Impl {
  Progress progress;
  Impl(std::uint64_t total, bool useBar)
      : progress(total, [](std::uint64_t bytes) { return formatSize(bytes); },
                 [](const std::string& line) { flushPrint(line); }, 1.0, useBar) {}
};

TransferProgress::TransferProgress(std::uint64_t total, bool useBar)
    : impl_(std::make_unique<Impl>(total, useBar)) {}

TransferProgress::~TransferProgress() = default;

void TransferProgress::update(std::uint64_t done) { impl_->progress.update(done); }

void TransferProgress::finish(std::uint64_t done) { impl_->progress.update(done, true); }

}  // namespace qvn
