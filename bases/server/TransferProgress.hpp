#pragma once
// The console progress of one HTTP download, a thin layer over the program's progress reporter.
#include <cstdint>
#include <memory>

namespace qvn {

class TransferProgress {
 public:
  TransferProgress(std::uint64_t total, bool useBar);
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  void update(std::uint64_t done);
  // The last update, with a forced progress line.
  void finish(std::uint64_t done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn
