/*
 * Turns timings into text and back, where a member wins over text and unmatched text resolves to
 * nullopt.
 */
#include "bases/kernel/EventTiming.hpp"
#include "bases/util/AsciiText.hpp"

#include <algorithm>
#include <cctype>

namespace qvn::kernel {

std::string toString(EventTiming timing) { return timing == EventTiming::BEFORE ? "BEFORE" : "AFTER"; }

std::optional<EventTiming> TimingArg::resolve() const {
  if (timing_) return timing_;
  // Nullopt covers both nothing given and unknown text, so callers use given() to tell them apart.
  if (!isText_) return std::nullopt;
  const std::string upper = util::asciiUpper(text_);
  if (upper == "BEFORE") return EventTiming::BEFORE;
  if (upper == "AFTER") return EventTiming::AFTER;
  return std::nullopt;
}

std::string TimingArg::text() const {
  if (timing_) return toString(*timing_);
  return isText_ ? text_ : "None";
}

}  // namespace qvn::kernel
