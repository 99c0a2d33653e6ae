#pragma once
// When an observer runs relative to the event: before or after.
#include <optional>
#include <string>

namespace qvn::kernel {

// The two observer lists of an event.
enum class EventTiming { BEFORE, AFTER };

// "BEFORE" or "AFTER".
std::string toString(EventTiming timing);

// A timing given as a member or as text in any case ("before", "After"); empty means "both" where allowed.
class TimingArg {
 public:
  TimingArg() = default;
  TimingArg(std::nullopt_t) {}
  TimingArg(EventTiming timing) : timing_(timing), given_(true) {}
  TimingArg(const char* text) : text_(text ? text : ""), given_(text != nullptr), isText_(text != nullptr) {}
  TimingArg(std::string text) : text_(std::move(text)), given_(true), isText_(true) {}

  // Whether anything was given.
  bool given() const { return given_; }
  // The resolved timing, or nullopt when nothing was given or the text names no timing.
  std::optional<EventTiming> resolve() const;
  // The value as written, for messages.
  std::string text() const;

 private:
  std::optional<EventTiming> timing_;
  std::string text_;
  bool given_ = false;
  bool isText_ = false;
};

}  // namespace qvn::kernel
