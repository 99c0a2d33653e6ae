#pragma once
// The desktop window's side of a share: every line goes to the console area, progress as lines.
#include <memory>

#include "addons/GUI/ConsoleChannel.hpp"
#include "app/ShareObserver.hpp"

namespace qvn::addons::gui {

class WindowShareObserver : public ShareObserver {
 public:
  explicit WindowShareObserver(std::shared_ptr<ConsoleChannel> console) : console_(std::move(console)) {}

  void message(const std::string& line) override { console_->post(line); }
  void errorMessage(const std::string& line) override { console_->post(line); }
  void progress(const std::string& line) override { console_->post(line); }
  void linkReady(const ShareLink& link) override;
  void linkRestored(const std::string& link, bool changed) override;
  void downloadDone(int) override {}
  void ended(const ShareOutcome&) override {}
  bool progressBar() const override { return false; }

 private:
  std::shared_ptr<ConsoleChannel> console_;
};

}  // namespace qvn::addons::gui
