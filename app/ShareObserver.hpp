#pragma once
// What a share tells its front end: the terminal prints it, a desktop window shows it.
#include <optional>
#include <string>

namespace qvn {

// The link as it may be handed out.
struct ShareLink {
  std::string link;
  std::optional<std::string> authUser;  // set when the share asks for a password
};

// How a share ended.
enum class ShareEnd {
  Served,       // stopped on its own: download limit, lifetime, an addon, or an upload that settled it
  Interrupted,  // Ctrl+C
  Stopped,      // the front end's Stop
  Failed,       // a failure, already reported
};

struct ShareOutcome {
  ShareEnd end = ShareEnd::Served;
  int exitCode = 0;  // the process status for this outcome
};

// Called on the share's own thread and on server, WebRTC and tunnel threads: implementations
// must be safe to call from any thread.
class ShareObserver {
 public:
  virtual ~ShareObserver() = default;

  // A status line, and a warning or error line.
  virtual void message(const std::string& line) = 0;
  virtual void errorMessage(const std::string& line) = 0;
  // A progress line of a transfer.
  virtual void progress(const std::string& line) = 0;
  // The server is listening: from now on the link may be given out.
  virtual void linkReady(const ShareLink& link) = 0;
  // The tunnel is back after it was lost; changed: the link is another one now.
  virtual void linkRestored(const std::string& link, bool changed) = 0;
  // A download was counted; count is the number so far.
  virtual void downloadDone(int count) = 0;
  // The share is over and everything it started has been released.
  virtual void ended(const ShareOutcome& outcome) = 0;
  // Whether transfers draw a terminal bar rather than progress lines.
  virtual bool progressBar() const = 0;
};

}  // namespace qvn
