#include "app/ShareSession.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/Interrupts.hpp"
#include "app/UploadFlow.hpp"
#include "bases/e2ee/E2EEManager.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/kernel/JSONWriter.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/server/DownloadHandler.hpp"
#include "bases/server/HandlerLayer.hpp"
#include "bases/server/Server.hpp"
#include "bases/tunnel/TunnelRunner.hpp"
#include "bases/util/ControlText.hpp"
#include "bases/util/Port.hpp"
#include "bases/util/UIDGenerator.hpp"
#include "bases/webrtc/WebRTCManager.hpp"

namespace qvn {

namespace fs = std::filesystem;

SplitPath splitSharedPath(const std::string& path) {
  fs::path absolute = fs::absolute(fs::path(path)).lexically_normal();
  // "folder/" names the folder itself, not an empty entry inside it.
  while (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();
  return {absolute.parent_path().string(), absolute.filename().string()};
}

bool ShareStopToken::request(StopCause cause) {
  std::lock_guard lock(mutex_);
  if (cause_) return false;
  cause_ = cause;
  return true;
}

std::optional<StopCause> ShareStopToken::cause() const {
  std::lock_guard lock(mutex_);
  return cause_;
}

namespace {

// Whether a share has run to its end in this process: a later one re-arms the interrupt it left.
std::atomic<bool> shareEndedBefore{false};

// Stops the tunnel however the server path is left.
class TunnelGuard {
 public:
  explicit TunnelGuard(std::unique_ptr<tunnel::TunnelRunner> tunnel) : tunnel_(std::move(tunnel)) {}
  ~TunnelGuard() {
    try {
      tunnel_->stop();
    } catch (const std::exception& error) {
      kernel::getLogger("share")->warn("Stopping the tunnel failed: {}", error.what());
    }
  }
  TunnelGuard(const TunnelGuard&) = delete;
  TunnelGuard& operator=(const TunnelGuard&) = delete;
  tunnel::TunnelRunner* operator->() { return tunnel_.get(); }
  tunnel::TunnelRunner& operator*() { return *tunnel_; }

 private:
  std::unique_ptr<tunnel::TunnelRunner> tunnel_;
};

std::unique_ptr<util::UIDGenerator> makeUIDGenerator(kernel::SettingsGetter& settings) {
  util::UIDGeneratorFactory factory = [] { return std::make_unique<util::UIDGenerator>(); };
  if (settings.hasFeaturesSupport()) factory = settings.getFeatureManager().getUIDGeneratorClass(factory);
  return factory();
}

kernel::JSONResultArguments jsonArguments(const kernel::ParsedArguments& args) {
  return kernel::JSONResultArguments{args.json, args.file.value_or(""), args.upload.has_value()};
}

// Everything a share decided before the server path.
struct ShareState {
  SplitPath split;
  std::uint64_t size = 0;
  std::string uid;
  bool e2ee = false;
  reader::SourceReader* reader = nullptr;
  std::unique_ptr<UploadStrategy> strategy;  // set for an upload that needs the local server
  bool keyInLink = false;                    // the content key goes in the link's fragment
};

UploadRequest uploadRequest(const kernel::ParsedArguments& args, const ShareState& state,
                            std::optional<std::string> link) {
  return UploadRequest{state.uid,       args.file.value_or(""), args.upload.value_or(""),
                       std::move(link), state.reader,           args.resume,
                       args.pause};
}

// The layer of an upload that needs the server, known only once the upload is announced; the server
// is listening before that, so that a service fetching the link at once finds it. Connections are
// served only after the layer is set (start() runs after the announcement).
class LateHandlerLayer : public server::HandlerLayer {
 public:
  void set(std::shared_ptr<server::HandlerLayer> layer) { layer_ = std::move(layer); }
  void setupRoutes(server::DownloadHandler& handler) override {
    if (layer_) layer_->setupRoutes(handler);
  }
  void startDownload(server::DownloadHandler& handler, std::uint64_t size, server::HandlerBelow& below) override {
    layer_ ? layer_->startDownload(handler, size, below) : below.startDownload(size);
  }
  void completeDownload(server::DownloadHandler& handler, std::uint64_t size, server::HandlerBelow& below) override {
    layer_ ? layer_->completeDownload(handler, size, below) : below.completeDownload(size);
  }
  void downloadException(server::DownloadHandler& handler, std::exception_ptr error,
                         server::HandlerBelow& below) override {
    layer_ ? layer_->downloadException(handler, error, below) : below.downloadException(error);
  }

 private:
  std::shared_ptr<server::HandlerLayer> layer_;
};

// How long the tunnel may still deliver counted downloads after the share stopped: while bytes
// move, up to the limit.
constexpr auto DRAIN_IDLE_LIMIT = std::chrono::seconds(30);
constexpr auto DRAIN_LIMIT = std::chrono::minutes(5);

// The link of a plain share as last shown: the relay's base (moved by reconnections), the id and,
// with the key in the link, its fragment.
struct ShownLink {
  std::mutex mutex;
  bool announced = false;
  std::string base;
  std::string fragment;
  std::string link(const std::string& uid) const { return base + uid + fragment; }
};

ShareOutcome settledBy(int exitCode) { return {exitCode == 0 ? ShareEnd::Served : ShareEnd::Failed, exitCode}; }

StopCause causeOf(server::ServerStopCause cause) {
  return cause == server::ServerStopCause::Timeout ? StopCause::Timeout : StopCause::DownloadLimit;
}

}  // namespace

// The share's state while it runs, built by run() and released, in reverse order, when it ends.
struct ShareSession::Shared {
  kernel::SettingsGetter& settings;
  std::unique_ptr<reader::SourceReader> reader;
  std::unique_ptr<util::UIDGenerator> ids;
  ShareState state;
  std::shared_ptr<e2ee::E2EEManager> keys;  // this share's content key, with encryption
};

ShareSession::ShareSession(kernel::ParsedArguments args, ShareOptions options, ShareObserver& observer)
    : args_(std::move(args)), options_(std::move(options)), observer_(observer) {}

ShareSession::~ShareSession() = default;

void ShareSession::stop(StopCause cause) {
  if (cause == StopCause::FrontEnd) frontEndStop_ = true;
  // The cause is recorded before the interrupt below, whose own callback would claim the token.
  const bool first = token_.request(cause);
  // What waits below the server (the tunnel, an upload, the drain) gives up on the interrupt.
  if (cause == StopCause::FrontEnd) kernel::requestInterrupt();
  if (!first) return;
  std::shared_ptr<server::Server> server;
  {
    std::lock_guard lock(serverMutex_);
    server = server_;
  }
  if (server) server->shutdown();
}

void ShareSession::attachServer(std::shared_ptr<server::Server> server) {
  {
    std::lock_guard lock(serverMutex_);
    server_ = server;
  }
  // A stop that came before the server existed ends it before it serves.
  if (token_.requested()) server->shutdown();
}

void ShareSession::detachServer() {
  std::lock_guard lock(serverMutex_);
  server_.reset();
}

ShareOutcome ShareSession::outcomeOfInterrupt() const {
  return {frontEndStop_ ? ShareEnd::Stopped : ShareEnd::Interrupted, 0};
}

ShareOutcome ShareSession::run() {
  // A Stop that came before run() raised the interrupt itself: that one stays.
  if (shareEndedBefore.load() && !token_.requested()) kernel::resetInterrupt();
  ShareOutcome outcome;
  {
    // Ctrl+C reaches the share through its stop token, like every other cause.
    kernel::InterruptSubscription interrupt = kernel::onInterrupt([this] { stop(StopCause::Interrupt); });
    try {
      outcome = runShare();
    } catch (...) {
      if (!isUserInterrupt(std::current_exception())) {
        shareEndedBefore = true;
        observer_.ended({ShareEnd::Failed, 1});
        throw;
      }
      outcome = outcomeOfInterrupt();
    }
  }
  shareEndedBefore = true;
  observer_.ended(outcome);
  return outcome;
}

ShareOutcome ShareSession::runShare() {
  if (token_.requested()) return outcomeOfInterrupt();
  const std::string path = args_.file.value_or("");
  std::error_code error;
  if (path.empty() || !fs::exists(path, error)) {
    observer_.errorMessage("\"" + util::escapeControls(path) + "\" does not exist!");
    return {ShareEnd::Failed, 1};
  }
  kernel::SettingsGetter& settings = kernel::SettingsGetter::getInstance();
  if (args_.upload) {
    if (!settings.hasUploadSupport()) {
      observer_.errorMessage("Error: Upload functionality requires Upload addon (addons/Upload)");
      return {ShareEnd::Failed, 1};
    }
    if (!settings.getFeatureManager().isRegisteredUser()) {
      kernel::sendException(kernel::getLogger("share"), "User email address has been lost");
      return {ShareEnd::Failed, 1};
    }
  }
  if (options_.desktop)
    observer_.message("If a firewall notification appears, please allow the application to connect.\n");

  Shared share{settings, reader::build(path), makeUIDGenerator(settings), {}, nullptr};
  ShareState& state = share.state;
  state.size = share.reader->size().value_or(0);
  state.split = splitSharedPath(path);
  state.reader = share.reader.get();
  if (fs::is_directory(path, error)) {
    observer_.message("📁 Sharing folder as ZIP - please keep folder contents unchanged during transfer\n");
  }
  state.uid = share.ids->generate();
  state.e2ee = args_.e2ee || args_.e2eeLink;
  state.keyInLink = args_.e2eeLink;
  if (state.e2ee) observer_.message("🔐 End-to-end encryption enabled\n");

  if (args_.upload) {
    if (options_.desktop) observer_.message("You can stop the upload at any time and resume it later.\n");
    std::unique_ptr<UploadStrategy> strategy =
        uploadStrategyFactory()(settings.getFeatureManager().user().serialNumber(), std::nullopt, state.e2ee);
    while (strategy) {
      if (strategy->requireServer()) {
        state.strategy = std::move(strategy);
        break;
      }
      const std::shared_ptr<UploadResult> result = doUpload(*strategy, uploadRequest(args_, state, std::nullopt));
      if (const auto code = abortExitCode(result)) return settledBy(*code);
      if (result && result->success) {
        strategy->publish(*result);
        if (auto writer = kernel::getJSONWriter(jsonArguments(args_), state.size, result->link.value_or(""),
                                                std::nullopt, state.e2ee))
          writer();
        return {ShareEnd::Served, 0};
      }
      strategy = strategy->createFallbackStrategy();
      if (strategy && !kernel::uploadNoRetrySetting() && !args_.resume) {
        state.uid = share.ids->generate();
        observer_.message("Retrying...\n");
        continue;
      }
      kernel::sendException(kernel::getLogger("share"),
                            result && !result->message.empty() ? result->message : "Upload failed");
      return {ShareEnd::Failed, 1};
    }
    if (!state.strategy) return {ShareEnd::Served, 0};
  }

  // The server path.
  const std::string& uid = state.uid;
  const bool e2ee = state.e2ee;
  const std::uint64_t size = state.size;
  const std::optional<std::uint16_t> requested =
      args_.port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*args_.port)) : std::nullopt;
  const std::uint16_t port = util::getAvailablePort(requested);

  TunnelGuard tunnel(options_.tunnelRunnerChain
                         ? std::make_unique<tunnel::TunnelRunner>(size, *options_.tunnelRunnerChain)
                         : makeTunnelRunner(settings, size));
  const std::string tunnelType = tunnel->getTunnelType();
  if (tunnelType != "default") observer_.message("Using tunnel: " + tunnelType);
  tunnel::TunnelEvents events;
  events.lost = [this] { observer_.errorMessage("Lost the connection to the relay. Reconnecting..."); };
  // A reconnection is announced only after the first announcement (which follows createServer
  // below); one before it only moves the base that announcement uses.
  auto shown = std::make_shared<ShownLink>();
  events.relinked = [this, shown, uid, json = jsonArguments(args_), size, tunnelType, e2ee](const std::string& base) {
    std::lock_guard lock(shown->mutex);
    const bool changed = base != shown->base;
    shown->base = base;
    if (!shown->announced) return;
    const std::string fresh = shown->link(uid);
    observer_.linkRestored(fresh, changed);
    if (!changed) return;
    if (auto writer = kernel::getJSONWriter(json, size, fresh, tunnelType, e2ee)) writer();
  };
  tunnel->setEvents(std::move(events));
  observer_.message("Establishing tunnel connection...\n");
  const auto [host, baseLink] = tunnel->start(port);
  const std::string link = baseLink + uid;
  {
    std::lock_guard lock(shown->mutex);
    if (shown->base.empty()) shown->base = baseLink;
  }

  std::shared_ptr<UploadResult> upload;
  std::shared_ptr<LateHandlerLayer> uploadLayer;
  UploadResult serverSide;  // the upload as the handler chain sees it before the announcement
  if (state.strategy) {
    uploadLayer = std::make_shared<LateHandlerLayer>();
    serverSide.requestHandler = uploadLayer;
  }

  if (e2ee) share.keys = std::make_shared<e2ee::E2EEManager>(kernel::transferChunkSize());
  server::ServerConfig config;
  config.port = port;
  config.directory = state.split.directory;
  config.file = state.split.name;
  config.uid = uid;
  config.domain = host;
  config.handlerChain = chooseHandlerChain(settings, state.strategy ? &serverSide : nullptr);
  config.webRTCManagerClass = chooseWebRTCManagerClass(settings);
  config.maxDownloads = args_.maxDownloads;
  config.timeout = args_.timeout;
  config.authUser = args_.authPassword ? std::optional<std::string>(args_.authUser) : std::nullopt;
  config.authPassword = args_.authPassword;
  config.enableWebRTC = !args_.forceRelay;
  config.e2eeEnabled = e2ee;
  config.e2eeManager = share.keys;
  // An upload's link is not this server's, so its key cannot ride on it.
  config.e2eeKeyInLink = state.keyInLink && !state.strategy;
  if (settings.baseDir()) config.baseDir = *settings.baseDir();
  config.cliMode = observer_.progressBar();
  // A tunnel lost for good ends the share as well.
  config.interrupted = [runner = &*tunnel] { return kernel::interruptRequested() || runner->failure() != nullptr; };
  config.output.line = [this](const std::string& line) { observer_.message(line); };
  config.output.error = [this](const std::string& line) { observer_.errorMessage(line); };
  config.output.progress = [this](const std::string& line) { observer_.progress(line); };
  config.onStopping = [this](server::ServerStopCause cause) { token_.request(causeOf(cause)); };
  config.onDownloadCounted = [this](int count) { observer_.downloadDone(count); };

  // Bound and listening on return: only now may anyone learn the link, or an eager recipient
  // reaches the relay before there is a server behind it.
  std::shared_ptr<server::Server> server = server::createServer(std::move(config));
  attachServer(server);
  // However the server path is left, stop() no longer reaches this server, and the server
  // (its sender, connections and their threads) is gone before the tunnel is stopped.
  struct Detach {
    ShareSession& session;
    std::shared_ptr<server::Server>& server;
    ~Detach() {
      session.detachServer();
      server.reset();
    }
  } detach{*this, server};
  if (state.strategy) {
    upload = doUpload(*state.strategy, uploadRequest(args_, state, link));
    if (const auto code = abortExitCode(upload)) return settledBy(*code);
    if (!upload || !upload->success) {
      const std::string message = upload && !upload->message.empty() ? upload->message : "";
      observer_.errorMessage("Upload failed: " + (message.empty() ? std::string("Unknown error") : message));
      kernel::sendException(kernel::getLogger("share"), message.empty() ? std::string("Upload failed") : message);
      return {ShareEnd::Failed, 1};
    }
    if (!upload->requestHandler)
      kernel::getLogger("share")->warn("The upload named no request handler; serving downloads");
    uploadLayer->set(upload->requestHandler);
  } else {
    std::lock_guard lock(shown->mutex);
    // The fragment never reaches a server: browsers and qvn keep it to themselves.
    if (server->e2eeKeyInLink) shown->fragment = "#" + server->e2eeManager->linkKey();
    const std::string announced = shown->link(uid);
    observer_.linkReady(
        ShareLink{announced, args_.authPassword ? std::optional<std::string>(args_.authUser) : std::nullopt});
    if (auto writer = kernel::getJSONWriter(jsonArguments(args_), size, announced, tunnelType, e2ee)) writer();
    shown->announced = true;
  }
  try {
    server->start();
  } catch (const server::ServerInterrupted&) {
    if (const auto lost = tunnel->failure()) {
      kernel::sendException(kernel::getLogger("share"), lost);
      return {ShareEnd::Failed, 1};
    }
    throw;
  }
  if (const auto cause = token_.cause();
      cause == StopCause::Interrupt || cause == StopCause::FrontEnd || frontEndStop_) {
    return outcomeOfInterrupt();
  }
  // The counted downloads may still be on their way through the tunnel.
  tunnel->drain(DRAIN_IDLE_LIMIT, DRAIN_LIMIT);
  // The handler may have marked the upload failed while serving.
  if (upload && upload->success && upload->link) {
    state.strategy->publish(*upload);
    if (auto writer = kernel::getJSONWriter(jsonArguments(args_), size, *upload->link, tunnelType, e2ee)) writer();
  }
  return {ShareEnd::Served, 0};
}

}  // namespace qvn
