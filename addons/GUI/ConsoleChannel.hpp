#pragma once
// Lines for the window's console area from any thread: each is queued to the window's thread, and
// dropped once the window is gone.
#include <functional>
#include <mutex>
#include <string>

class wxEvtHandler;

namespace qvn::addons::gui {

class ConsoleChannel {
 public:
  using Append = std::function<void(const std::string& line)>;
  ConsoleChannel(wxEvtHandler& target, Append append) : target_(&target), append_(std::move(append)) {}

  void post(const std::string& line);
  // After this, posts are dropped (the window is closing).
  void close();

 private:
  std::mutex mutex_;
  wxEvtHandler* target_;
  Append append_;
};

}  // namespace qvn::addons::gui
