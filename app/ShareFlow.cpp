#include "app/ShareFlow.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/Components.hpp"
#include "app/Interrupts.hpp"
#include "app/TopLevel.hpp"
#include "app/UploadFlow.hpp"
#include "bases/e2ee/E2EEManager.hpp"
#include "bases/kernel/Clipboard.hpp"
#include "bases/util/ControlText.hpp"
#include "bases/kernel/JSONWriter.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/util/Port.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/QRCode.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/util/UIDGenerator.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/server/DownloadHandler.hpp"
#include "bases/server/Server.hpp"
#include "bases/tunnel/TunnelRunner.hpp"
#include "bases/webrtc/WebRTCManager.hpp"

namespace qvn {

namespace fs = std::filesystem;

SplitPath splitSharedPath(const std::string& path) {
  fs::path absolute = fs::absolute(fs::path(path)).lexically_normal();
  // "folder/" names the folder itself, not an empty entry inside it.
  while (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();
  return {absolute.parent_path().string(), absolute.filename().string()};
}

namespace {

// Stops the tunnel however the server path is left.
class TunnelGuard {
 public:
  explicit TunnelGuard(std::unique_ptr<TunnelRunner> tunnel) : tunnel_(std::move(tunnel)) {}
  ~TunnelGuard() {
    try {
      tunnel_->stop();
    } catch (const std::exception& error) {
      getLogger("share")->warn("Stopping the tunnel failed: {}", error.what());
    }
  }
  TunnelGuard(const TunnelGuard&) = delete;
  TunnelGuard& operator=(const TunnelGuard&) = delete;
  TunnelRunner* operator->() { return tunnel_.get(); }
  TunnelRunner& operator*() { return *tunnel_; }

 private:
  std::unique_ptr<TunnelRunner> tunnel_;
};

std::unique_ptr<UIDGenerator> makeUIDGenerator(SettingsGetter& settings) {
  UIDGeneratorFactory factory = [] { return std::make_unique<UIDGenerator>(); };
  if (settings.hasFeaturesSupport()) factory = settings.getFeatureManager().getUIDGeneratorClass(factory);
  return factory();
}

template <typename T>
T enhancedClass(SettingsGetter& settings, T base, std::any (FeatureManager::*enhance)(std::any)) {
  if (!settings.hasFeaturesSupport()) return base;
  std::any derived = (settings.getFeatureManager().*enhance)(std::any(base));
  if (const T* value = std::any_cast<T>(&derived)) return *value;
  return base;
}

JSONResultArguments jsonArguments(const ParsedArguments& args) {
  return JSONResultArguments{args.json, args.file.value_or(""), args.upload.has_value()};
}

// Everything a share decided before the server path.
struct ShareState {
  SplitPath split;
  std::uint64_t size = 0;
  std::string uid;
  bool e2ee = false;
  SourceReader* reader = nullptr;
  std::unique_ptr<UploadStrategy> strategy;  // set for an upload that needs the local server
  bool keyInLink = false;                    // the content key goes in the link's fragment
};

UploadRequest uploadRequest(const ParsedArguments& args, const ShareState& state, std::optional<std::string> link) {
  return UploadRequest{state.uid, args.file.value_or(""), args.upload.value_or(""), std::move(link),
                       state.reader, args.resume, args.pause};
}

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

HandlerFactory handlerFromUpload(const UploadResult& result) {
  if (const auto* factory = std::any_cast<HandlerFactory>(&result.requestHandler); factory && *factory) return *factory;
  getLogger("share")->warn("The upload named no request handler; serving downloads");
  return defaultHandlerFactory();
}

int serveShare(ParsedArguments& args, const ShareOptions& options, SettingsGetter& settings, ShareState& state) {
  const SplitPath& split = state.split;
  const std::uint64_t size = state.size;
  const std::string& uid = state.uid;
  const bool e2ee = state.e2ee;
  const std::optional<std::uint16_t> requested =
      args.port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*args.port)) : std::nullopt;
  const std::uint16_t port = getAvailablePort(requested);

  TunnelGuard tunnel(chooseTunnelRunnerClass(settings)(size));
  const std::string tunnelType = tunnel->getTunnelType();
  if (tunnelType != "default") flushPrint("Using tunnel: " + tunnelType);
  TunnelEvents events;
  events.lost = [] { flushPrintError("Lost the connection to the relay. Reconnecting..."); };
  // A reconnection is announced only after the first announcement (which follows createServer
  // below); one before it only moves the base that announcement uses.
  auto shown = std::make_shared<ShownLink>();
  events.relinked = [shown, uid, qr = args.qr, json = jsonArguments(args), size, tunnelType,
                     e2ee](const std::string& base) {
    std::lock_guard lock(shown->mutex);
    const bool changed = base != shown->base;
    shown->base = base;
    if (!shown->announced) return;
    const std::string fresh = shown->link(uid);
    if (!changed) {
      flushPrint("Reconnected to the relay. The link is unchanged:");
      flushPrint(fresh + "\n");
      return;
    }
    flushPrint("Reconnected to the relay. The link has changed; please share this one instead:");
    flushPrint(fresh + "\n");
    if (qr) printQRCode(fresh);
    copy2Clipboard(fresh);
    if (auto writer = getJSONWriter(json, size, fresh, tunnelType, e2ee)) writer();
  };
  tunnel->setEvents(std::move(events));
  flushPrint("Establishing tunnel connection...\n");
  const auto [host, baseLink] = tunnel->start(port);
  const std::string link = baseLink + uid;
  {
    std::lock_guard lock(shown->mutex);
    if (shown->base.empty()) shown->base = baseLink;
  }

  HandlerFactory handlerClass = defaultHandlerFactory();
  std::shared_ptr<UploadResult> upload;
  if (state.strategy) {
    upload = doUpload(*state.strategy, uploadRequest(args, state, link));
    if (const auto code = abortExitCode(upload)) return *code;
    if (!upload || !upload->success) {
      const std::string message = upload && !upload->message.empty() ? upload->message : "";
      flushPrintError("Upload failed: " + (message.empty() ? std::string("Unknown error") : message));
      sendException(getLogger("share"), message.empty() ? std::string("Upload failed") : message);
      return 1;
    }
    handlerClass = handlerFromUpload(*upload);
  }

  ServerConfig config;
  config.port = port;
  config.directory = split.directory;
  config.file = split.name;
  config.uid = uid;
  config.domain = host;
  config.handlerClass = enhancedClass(settings, handlerClass, &FeatureManager::getDownloadHandlerClass);
  config.webRTCManagerClass =
      enhancedClass(settings, webRTCManagerFactory(), &FeatureManager::getWebRTCManagerClass);
  config.maxDownloads = args.maxDownloads;
  config.timeout = args.timeout;
  config.authUser = args.authPassword ? std::optional<std::string>(args.authUser) : std::nullopt;
  config.authPassword = args.authPassword;
  config.enableWebRTC = !args.forceRelay;
  config.e2eeEnabled = e2ee;
  // An upload's link is not this server's, so its key cannot ride on it.
  config.e2eeKeyInLink = state.keyInLink && !upload;
  if (settings.baseDir()) config.baseDir = *settings.baseDir();
  config.cliMode = !options.desktop;
  // A tunnel lost for good ends the share as well.
  config.interrupted = [runner = &*tunnel] { return interruptRequested() || runner->failure() != nullptr; };

  // Bound and listening on return: only now may anyone learn the link, or an eager recipient
  // reaches the relay before there is a server behind it.
  auto server = createServer(std::move(config));
  if (!upload) {
    std::lock_guard lock(shown->mutex);
    // The fragment never reaches a server: browsers and qvn keep it to themselves.
    if (server->e2eeKeyInLink) shown->fragment = "#" + server->e2eeManager->linkKey();
    const std::string announced = shown->link(uid);
    flushPrint("Please share the link below with the person you'd like to share the file with.");
    flushPrint(announced + "\n");
    if (args.qr) printQRCode(announced);
    copy2Clipboard(announced);
    if (args.authPassword) flushPrint("Authentication enabled - Username: " + args.authUser + "\n");
    flushPrint("Please keep the application running so the recipient can download the file.");
    flushPrint(options.desktop ? "" : "Press Ctrl+C to terminate the program when done.\n");
    if (auto writer = getJSONWriter(jsonArguments(args), size, announced, tunnelType, e2ee)) writer();
    shown->announced = true;
  }
  try {
    server->start();
  } catch (const ServerInterrupted&) {
    if (const auto lost = tunnel->failure()) {
      sendException(getLogger("share"), lost);
      return 1;
    }
    throw;
  }
  // The counted downloads may still be on their way through the tunnel.
  tunnel->drain(DRAIN_IDLE_LIMIT, DRAIN_LIMIT);
  // The handler may have marked the upload failed while serving.
  if (upload && upload->success && upload->link) {
    state.strategy->publish(*upload);
    if (auto writer = getJSONWriter(jsonArguments(args), size, *upload->link, tunnelType, e2ee)) writer();
  }
  return 0;
}

// Uploads that do not need the local server; a strategy that does is left in state for the server path.
// Returns the exit status when the upload settled the share.
std::optional<int> runUploadLoop(ParsedArguments& args, const ShareOptions& options, SettingsGetter& settings,
                                 UIDGenerator& ids, ShareState& state) {
  if (options.desktop) flushPrint("You can stop the upload at any time and resume it later.\n");
  std::unique_ptr<UploadStrategy> strategy =
      uploadStrategyFactory()(settings.getFeatureManager().user().serialNumber(), std::nullopt, state.e2ee);
  while (strategy) {
    if (strategy->requireServer()) {
      state.strategy = std::move(strategy);
      return std::nullopt;
    }
    const std::shared_ptr<UploadResult> result =
        doUpload(*strategy, uploadRequest(args, state, std::nullopt));
    if (const auto code = abortExitCode(result)) return *code;
    if (result && result->success) {
      strategy->publish(*result);
      if (auto writer = getJSONWriter(jsonArguments(args), state.size, result->link.value_or(""), std::nullopt, state.e2ee)) writer();
      return 0;
    }
    strategy = strategy->createFallbackStrategy();
    if (strategy && !uploadNoRetrySetting() && !args.resume) {
      state.uid = ids.generate();
      flushPrint("Retrying...\n");
      continue;
    }
    sendException(getLogger("share"), result && !result->message.empty() ? result->message : "Upload failed");
    return 1;
  }
  return std::nullopt;
}

}  // namespace

int processFileSharing(ParsedArguments& args, const ShareOptions& options) {
  const std::string path = args.file.value_or("");
  std::error_code error;
  if (path.empty() || !fs::exists(path, error)) {
    flushPrintError("\"" + escapeControls(path) + "\" does not exist!");
    return 1;
  }
  try {
    SettingsGetter& settings = SettingsGetter::getInstance();
    if (args.upload) {
      if (!settings.hasUploadSupport()) {
        flushPrintError("Error: Upload functionality requires Upload addon (addons/Upload)");
        return 1;
      }
      if (!settings.getFeatureManager().isRegisteredUser()) {
        sendException(getLogger("share"), "User email address has been lost");
        return 1;
      }
    }
    if (options.desktop) flushPrint("If a firewall notification appears, please allow the application to connect.\n");

    const std::unique_ptr<SourceReader> reader = build(path);
    const std::uint64_t size = reader->size().value_or(0);
    const SplitPath split = splitSharedPath(path);
    if (fs::is_directory(path, error)) {
      flushPrint("📁 Sharing folder as ZIP - please keep folder contents unchanged during transfer\n");
    }

    const std::unique_ptr<UIDGenerator> ids = makeUIDGenerator(settings);
    ShareState state{split, size, ids->generate(), args.e2ee || args.e2eeLink, reader.get(), nullptr};
    state.keyInLink = args.e2eeLink;
    if (state.e2ee) flushPrint("🔐 End-to-end encryption enabled\n");

    if (args.upload) {
      if (const auto code = runUploadLoop(args, options, settings, *ids, state)) return *code;
    }
    return serveShare(args, options, settings, state);
  } catch (...) {
    if (!isUserInterrupt(std::current_exception())) throw;
    printExitOnUserRequest();
    return 0;
  }
}

}  // namespace qvn
