#pragma once
// Faults the upload routes can simulate for tests of the client, all off unless the service is
// started with --test-faults. The value is a comma-separated list of NAME=VALUE:
//   chunk-fail=N        the next N chunk requests are read and answered 500 (a retry succeeds
//                       once they are used up; a large N makes every chunk fail permanently)
//   chunk-fail-index=K  only requests for chunk K count towards and get chunk-fail
//   stall=N             the next N chunk requests stop being read after their first bytes, as a
//                       stalled connection does, for stall-seconds, then get 503
//   stall-seconds=S     how long a stalled request hangs (default 600)
//   processing=K        the next K readiness checks answer "processing" whatever the state
// Each switch counts down across the whole service, so concurrent uploads share it.
#include <atomic>
#include <cstdint>
#include <string>

namespace qvn::service {

class FaultSwitches {
 public:
  FaultSwitches() = default;
  // Raises std::invalid_argument for an unknown name or a value that is not a whole number.
  explicit FaultSwitches(const std::string& switches);

  bool any() const { return chunkFailures_ > 0 || stalls_ > 0 || processing_ > 0; }
  // Each takes one from its count when it applies.
  bool takeChunkFailure(std::int64_t chunkIndex);
  int takeStall();  // seconds to stall, 0 for none
  bool takeProcessing();
  std::string describe() const;

 private:
  static bool takeOne(std::atomic<std::int64_t>& counter);

  std::atomic<std::int64_t> chunkFailures_{0};
  std::int64_t chunkFailIndex_ = 0;
  std::atomic<std::int64_t> stalls_{0};
  int stallSeconds_ = 600;
  std::atomic<std::int64_t> processing_{0};
};

}  // namespace qvn::service
