#include "bases/kernel/EventTiming.hpp"

#include <algorithm>
#include <cctype>

namespace qvn {

std::string toString(EventTiming timing) { return timing == EventTiming::BEFORE ? "BEFORE" : "AFTER"; }

std::optional<EventTiming> TimingArg::resolve() const {
  if (timing_) return timing_;
  if (!isText_) return std::nullopt;
  std::string upper = text_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "BEFORE") return EventTiming::BEFORE;
  if (upper == "AFTER") return EventTiming::AFTER;
  return std::nullopt;
}

std::string TimingArg::text() const {
  if (timing_) return toString(*timing_);
  return isText_ ? text_ : "None";
}

}  // namespace qvn
