// One sharing server with the WebRTC sender beside it, for tests and benchmarks that drive it with
// real receivers (qvn download, Chromium, aiortc). Prints "PORT <n>" once it listens.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "bases/kernel/Logging.hpp"
#include "bases/p2p/webrtc/WebRTCManager.hpp"
#include "bases/server/Server.hpp"

namespace {

volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) { interrupted = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: qvn_webrtc_share_host --dir D --file F --uid U [--base-dir B] [--max-downloads N]\n"
               "       [--user U] [--password P] [--e2ee] [--relay-only] [--no-ice-servers] [--log-level L]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qvn::ServerConfig config;
  config.cliMode = false;
  bool noIceServers = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
      return argv[++i];
    };
    if (a == "--dir") config.directory = value();
    else if (a == "--file") config.file = value();
    else if (a == "--uid") config.uid = value();
    else if (a == "--base-dir") config.baseDir = value();
    else if (a == "--max-downloads") config.maxDownloads = std::stoi(value());
    else if (a == "--user") config.authUser = value();
    else if (a == "--password") config.authPassword = value();
    else if (a == "--e2ee") config.e2eeEnabled = true;
    else if (a == "--relay-only") config.enableWebRTC = false;
    else if (a == "--no-ice-servers") noIceServers = true;
    else if (a == "--log-level") {
      auto level = qvn::parseLogLevel(value());
      if (!level) return usage();
      qvn::configureGlobalLogLevel(*level);
    }
    else return usage();
  }
  if (config.directory.empty() || config.uid.empty()) return usage();
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  config.interrupted = [] { return interrupted != 0; };
  auto factory = qvn::webRTCManagerFactory();
  config.webRTCManagerClass = [factory, noIceServers](qvn::WebRTCCallbacks callbacks) {
    auto sender = factory(std::move(callbacks));
    if (noIceServers) static_cast<qvn::WebRTCManager&>(*sender).iceServers.clear();
    return sender;
  };
  try {
    auto server = qvn::createServer(std::move(config));
    std::cout << "PORT " << server->port() << std::endl;
    server->start();
    if (server->webRTC) server->webRTC->closeWebRTC();
    std::cout << "DOWNLOADS " << server->downloadCount() << std::endl;
  } catch (const qvn::ServerInterrupted&) {
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "server failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
