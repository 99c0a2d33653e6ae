#pragma once
// The HTTP server of one share: listens on 127.0.0.1, serves every connection on a thread of its
// own with a DownloadHandler, and ends the share on a download limit, a lifetime, or a request.
//
// Typical use by the share flow:
//   ServerConfig config;
//   config.port = port; config.directory = dir; config.file = name; config.uid = uid; ...
//   auto server = createServer(std::move(config));   // bound and listening on return
//   server->start();                                  // blocks until the share ends
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bases/server/HandlerChain.hpp"
#include "bases/server/HttpRequest.hpp"
#include "bases/server/Socket.hpp"
#include "bases/server/WebRTCSender.hpp"

namespace qvn::e2ee {
class E2EEManager;
}

namespace qvn::server {

class Connection;
class DownloadHandler;
class Server;

// The last transfer error, reported by the status route.
struct LastError {
  std::string type;    // "folder_changed"
  std::string detail;  // the error's message
  std::optional<std::string> filePath;
};

// start() failed because an addon reported a failure (error flag); carries no message.
class ServerFailure : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// start() was left because the interrupt check reported Ctrl+C.
class ServerInterrupted : public std::runtime_error {
 public:
  ServerInterrupted() : std::runtime_error("Interrupted by user") {}
};

// Why a server stops on its own.
enum class ServerStopCause { DownloadLimit, Timeout };

// Where the share's console lines go; an empty sink prints to the console as before.
struct ServerOutput {
  std::function<void(const std::string&)> line;      // status lines
  std::function<void(const std::string&)> error;     // warnings and transfer errors
  std::function<void(const std::string&)> progress;  // progress lines of a transfer
};

struct ServerConfig {
  std::uint16_t port = 0;                  // 0 picks a free port (tests); the share flow passes a chosen one
  std::string directory;                   // holds the shared item (made absolute)
  std::string file;                        // the item's name in directory; empty when the path ended in a separator
  std::string uid;                         // the link id
  std::string domain;                      // host of the public tunnel URL
  HandlerChain handlerChain;               // the layers on every handler; empty: the plain handler
  WebRTCSenderFactory webRTCManagerClass;  // empty: no WebRTC sender
  int maxDownloads = 0;                    // 0: no limit
  int timeout = 0;                         // seconds from creation; 0: no limit
  std::optional<std::string> authUser;
  std::optional<std::string> authPassword;  // authentication is on when this is not empty
  bool enableWebRTC = true;
  bool e2eeEnabled = false;
  // The content key travels in the link's fragment: the manifest carries what a receiver needs
  // besides the key, and the key exchange is refused, so nothing on the way can obtain the key.
  // Implies e2eeEnabled.
  bool e2eeKeyInLink = false;
  // The program's base directory, which holds the "static" tree of the page.
  std::filesystem::path baseDir = std::filesystem::current_path();
  bool cliMode = true;                // progress as a terminal bar rather than lines
  std::function<bool()> interrupted;  // polled by the accept loop; true = the user pressed Ctrl+C
  RequestLimits limits;
  // The share's key holder; with encryption and none given, the server makes one of its own.
  std::shared_ptr<e2ee::E2EEManager> e2eeManager;
  ServerOutput output;
  // Told once, on the stopping thread, before the server stops on its own (then it shuts down).
  std::function<void(ServerStopCause)> onStopping;
  // Told after every counted download, with the count so far.
  std::function<void(int)> onDownloadCounted;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Stops serving, closes the WebRTC sender, cuts the connections still open and joins their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the calling thread until the server stops. Throws ServerFailure when the error flag
  // is set afterwards, ServerInterrupted when the interrupt check fired.
  void start();
  // Stops the server and waits until the accept loop has ended. Any thread but the one running
  // start(); callable several times.
  void shutdown();
  // Counts a finished download; the call that reaches maxDownloads stops the server. A download
  // served on a connection that holds a claim turns that claim into the count.
  void doAfterDownload(const Connection* claimedBy = nullptr);
  // Reserves one of the downloads still allowed for the download on this connection, before its
  // last bytes go out; false when none is left, and that download must not complete. Always
  // true without a limit.
  bool claimDownload(const Connection* connection);
  // Gives back a claim whose download did not finish after all (no-op without one).
  void releaseClaim(const Connection* connection);
  // The error hook: an error escaped a request operation.
  void onRequestError(std::exception_ptr error);
  // The WebRTC exception bridge: a fresh handler without a connection reports the failure.
  void onWebRTCTransferError(std::exception_ptr error);

  std::uint16_t port() const { return port_; }
  int downloadCount() const;
  std::optional<LastError> lastError() const;
  void setLastError(LastError error);
  // True the first time a page session id is seen by this server.
  bool markSessionSeen(const std::string& sessionId);
  // The share's output sinks (the console unless configured otherwise).
  void printLine(const std::string& line) const;
  void printError(const std::string& line) const;
  void printProgress(const std::string& line) const;

  // Builds a request handler with the server's layers. connection is null for a handler that
  // serves no request (the WebRTC exception bridge): such a handler may use only the server context.
  std::unique_ptr<DownloadHandler> makeHandler(Connection* connection);

  // The share's context, read by the handlers.
  const std::string directory;
  const std::string file;
  const std::string uid;
  const std::string domain;
  const int maxDownloads;
  const int timeout;
  const std::optional<std::string> authUser;
  const std::optional<std::string> authPassword;
  const bool enableWebRTC;
  const bool e2eeEnabled;
  const bool e2eeKeyInLink;
  const std::filesystem::path baseDir;
  const bool cliMode;
  const RequestLimits limits;
  const double startTime;  // seconds since the epoch
  const HandlerChain handlerChain;
  const std::shared_ptr<e2ee::E2EEManager> e2eeManager;  // this share's manager with encryption, else null
  std::shared_ptr<WebRTCSender> webRTC;                  // null when no sender was configured

  std::atomic<bool> stop{false};   // set by shutdown (or by an addon before it calls shutdown)
  std::atomic<bool> error{false};  // set by an addon on a service failure; makes start fail

 private:
  friend std::shared_ptr<Server> createServer(ServerConfig config);
  Server(ServerConfig& config, util::UniqueFd listener);
  void acceptLoop();
  void spawnConnection(util::UniqueFd fd, std::string peer);
  void watchTimeout();
  void stopOnItsOwn(ServerStopCause cause);
  void reapConnections();
  void joinConnections();

  // A connection's thread; done is set by the thread as its last act, so that it may be joined.
  struct ConnectionThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  util::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::function<bool()> interrupted_;
  std::chrono::steady_clock::time_point createdAt_;
  ServerOutput output_;
  std::function<void(ServerStopCause)> onStopping_;
  std::function<void(int)> onDownloadCounted_;
  std::mutex threadsMutex_;
  std::vector<ConnectionThread> connectionThreads_;

  void cutUnclaimedConnections();

  // Guards the count, the claims and the live connections together, so that a claim is decided
  // against the count and a stopping server knows which connections carry a counted download.
  mutable std::mutex countMutex_;
  int downloadCount_ = 0;
  std::set<const Connection*> claims_;
  std::set<const Connection*> delivered_;
  std::set<Connection*> live_;

  mutable std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  bool stopRequested_ = false;
  bool serving_ = false;
  std::thread::id acceptThread_;

  mutable std::mutex errorMutex_;
  std::optional<LastError> lastError_;
  std::mutex sessionsMutex_;
  std::set<std::string> seenSessions_;
};

// Binds 127.0.0.1:port and listens; builds the WebRTC sender and, with encryption, the key holder.
// A port that cannot be bound throws std::system_error.
std::shared_ptr<Server> createServer(ServerConfig config);

}  // namespace qvn::server
