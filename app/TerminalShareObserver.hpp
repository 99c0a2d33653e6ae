#pragma once
// The command-line front end of a share: its lines on the console, the link on the clipboard.
#include "app/ShareObserver.hpp"

namespace qvn {

class TerminalShareObserver : public ShareObserver {
 public:
  // desktop: run for the desktop window (no Ctrl+C hint, progress as lines); qr: the link also as a QR code.
  TerminalShareObserver(bool desktop, bool qr) : desktop_(desktop), qr_(qr) {}

  void message(const std::string& line) override;
  void errorMessage(const std::string& line) override;
  void progress(const std::string& line) override;
  void linkReady(const ShareLink& link) override;
  void linkRestored(const std::string& link, bool changed) override;
  void downloadDone(int count) override;
  void ended(const ShareOutcome& outcome) override;
  bool progressBar() const override { return !desktop_; }

 private:
  void showLink(const std::string& link);

  bool desktop_;
  bool qr_;
};

}  // namespace qvn
