#include "addons/GUI/ConsoleChannel.hpp"

#include <wx/event.h>

namespace qvn::addons::gui {

void ConsoleChannel::post(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (!target_) return;
  // Pending calls die with their handler, so a late line never reaches a destroyed window.
  target_->CallAfter([append = append_, line] { append(line); });
}

void ConsoleChannel::close() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

}  // namespace qvn::addons::gui
