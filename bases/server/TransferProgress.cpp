#include "bases/server/TransferProgress.hpp"

namespace qvn {

// Until the reporter is wired in, progress is counted but not shown.
struct TransferProgress::Impl {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  bool useBar = false;
};

TransferProgress::TransferProgress(std::uint64_t total, bool useBar) : impl_(std::make_unique<Impl>()) {
  impl_->total = total;
  impl_->useBar = useBar;
}

TransferProgress::~TransferProgress() = default;

void TransferProgress::update(std::uint64_t done) { impl_->done = done; }

void TransferProgress::finish(std::uint64_t done) { impl_->done = done; }

}  // namespace qvn
