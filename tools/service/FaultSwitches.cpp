/*
 * Parses the --test-faults list once, in the constructor, into counters that the take methods then
 * spend one at a time. The counters are atomic because concurrent callers draw on them;
 * chunkFailIndex_ and stallSeconds_ are written only by the constructor and read without a lock.
 */
#include "tools/service/FaultSwitches.hpp"

#include <stdexcept>

#include "tools/service/NumberText.hpp"

namespace qvn::service {

namespace {

std::int64_t wholeNumber(const std::string& name, const std::string& value) {
  auto number = decimalNumber<std::int64_t>(value);
  if (!number) throw std::invalid_argument("--test-faults: " + name + " needs a whole number, got '" + value + "'");
  return *number;
}

}  // namespace

FaultSwitches::FaultSwitches(const std::string& switches) {
  std::size_t start = 0;
  while (start < switches.size()) {
    std::size_t comma = switches.find(',', start);
    if (comma == std::string::npos) comma = switches.size();
    std::string item = switches.substr(start, comma - start);
    start = comma + 1;
    // Stray commas are skipped: "stall=2,,processing=1," gives two items.
    if (item.empty()) continue;
    std::size_t equals = item.find('=');
    std::string name = item.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
    std::int64_t number = wholeNumber(name, value);
    if (name == "chunk-fail")
      chunkFailures_ = number;
    else if (name == "chunk-fail-index")
      chunkFailIndex_ = number;
    else if (name == "stall")
      stalls_ = number;
    else if (name == "stall-seconds")
      stallSeconds_ = static_cast<int>(std::min<std::int64_t>(number, 24 * 3600));
    else if (name == "processing")
      processing_ = number;
    else
      throw std::invalid_argument("--test-faults: unknown switch '" + name + "'");
  }
}

// Takes one from the counter unless it is used up. A failed exchange loads the current value into
// left, so with 1 left and two callers, one gets true and the other sees 0 and gets false; a plain
// decrement could go below zero.
bool FaultSwitches::takeOne(std::atomic<std::int64_t>& counter) {
  std::int64_t left = counter.load();
  while (left > 0)
    if (counter.compare_exchange_weak(left, left - 1)) return true;
  return false;
}

bool FaultSwitches::takeChunkFailure(std::int64_t chunkIndex) {
  // A chunkFailIndex_ of 0 means no filter; a request for another chunk leaves the count
  // untouched.
  if (chunkFailIndex_ != 0 && chunkIndex != chunkFailIndex_) return false;
  return takeOne(chunkFailures_);
}

int FaultSwitches::takeStall() { return takeOne(stalls_) ? stallSeconds_ : 0; }

bool FaultSwitches::takeProcessing() { return takeOne(processing_); }

std::string FaultSwitches::describe() const {
  return "chunk-fail=" + std::to_string(chunkFailures_.load()) +
         " chunk-fail-index=" + std::to_string(chunkFailIndex_) + " stall=" + std::to_string(stalls_.load()) +
         " stall-seconds=" + std::to_string(stallSeconds_) + " processing=" + std::to_string(processing_.load());
}

}  // namespace qvn::service
