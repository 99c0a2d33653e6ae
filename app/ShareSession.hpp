#pragma once
// One share from start to end: it owns its reader, its keys, its server, its tunnel and the
// WebRTC sender the server runs, and releases every thread, socket and port when it ends.
//
//   TerminalShareObserver terminal(false, args.qr);
//   ShareSession session(args, ShareOptions{}, terminal);
//   int status = session.run().exitCode;   // blocks; session.stop() from any other thread ends it
//
// Ctrl+C, the front end's Stop, the lifetime and the download limit all end a share the same
// way: they hand their cause to the session's stop token, and the session stops its server.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/Components.hpp"
#include "app/ShareObserver.hpp"
#include "bases/kernel/cli/ParsedArguments.hpp"

namespace qvn::server {
class Server;
}

namespace qvn {

struct ShareOptions {
  bool desktop = false;  // run from the desktop front end (extra hints, no Ctrl+C line)
  // The share's tunnel runner chain; empty: the one the settings and addons choose.
  std::optional<tunnel::TunnelRunnerChain> tunnelRunnerChain;
};

// The parent directory and the last component of a path, as the server serves it.
struct SplitPath {
  std::string directory;
  std::string name;
};
SplitPath splitSharedPath(const std::string& path);

// Why a share was asked to stop.
enum class StopCause { Interrupt, FrontEnd, Timeout, DownloadLimit };

// The first cause handed to it, from any thread.
class ShareStopToken {
 public:
  // True for the call that set the cause.
  bool request(StopCause cause);
  bool requested() const { return cause().has_value(); }
  std::optional<StopCause> cause() const;

 private:
  mutable std::mutex mutex_;
  std::optional<StopCause> cause_;
};

class ShareSession {
 public:
  // The observer must outlive the session.
  ShareSession(kernel::ParsedArguments args, ShareOptions options, ShareObserver& observer);
  ~ShareSession();
  ShareSession(const ShareSession&) = delete;
  ShareSession& operator=(const ShareSession&) = delete;

  // Runs the share to its end on the calling thread; the observer hears the outcome too. Errors
  // that are not the share's own (a busy port, an unreachable relay) propagate unchanged.
  ShareOutcome run();
  // Ends the share from any thread but the one in run(); a share not started yet ends at once.
  void stop(StopCause cause = StopCause::FrontEnd);

  const ShareStopToken& stopToken() const { return token_; }

 private:
  struct Shared;
  ShareOutcome runShare();
  ShareOutcome outcomeOfInterrupt() const;
  void attachServer(std::shared_ptr<server::Server> server);
  void detachServer();

  kernel::ParsedArguments args_;
  ShareOptions options_;
  ShareObserver& observer_;
  ShareStopToken token_;
  std::atomic<bool> frontEndStop_{false};
  std::mutex serverMutex_;
  std::shared_ptr<server::Server> server_;  // while serving, for stop()
};

}  // namespace qvn
