// One sharing server with the WebRTC sender beside it, for tests and benchmarks that drive it with
// real receivers (qvn download, Chromium, aiortc). Prints "PORT <n>" once it listens.
#include <cstdio>
#include <iostream>
#include <string>

#include "bases/kernel/Logging.hpp"
#include "bases/server/Server.hpp"
#include "bases/webrtc/WebRTCManager.hpp"
#include "tests/server/HostOptions.hpp"

namespace {

// Returns 2 so that main can pass it straight on as the exit status.
int usage() {
  std::fprintf(stderr,
               "usage: qvn_webrtc_share_host --dir D --file F --uid U [--base-dir B] [--max-downloads N]\n"
               "       [--user U] [--password P] [--e2ee] [--relay-only] [--no-ice-servers] [--log-level L]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qvn::server::ServerConfig config;
  config.cliMode = false;
  bool noIceServers = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // The shared parser sees each option first; only what it declines reaches the options handled
    // here.
    if (qvn::test::parseSharedHostOption(argc, argv, i, config)) continue;
    if (option == "--no-ice-servers") {
      noIceServers = true;
    } else if (option == "--log-level" && i + 1 < argc) {
      // Reached only when a value follows, so a trailing --log-level ends in usage, as does an
      // unknown level.
      auto level = qvn::kernel::parseLogLevel(argv[++i]);
      if (!level) return usage();
      qvn::kernel::configureGlobalLogLevel(*level);
    } else {
      return usage();
    }
  }
  if (!qvn::test::hasRequiredHostOptions(config)) return usage();
  qvn::test::stopOnSignals(config);
  auto factory = qvn::webrtc::webRTCManagerFactory();
  // Wraps the stock factory to adjust the sender before the server gets it. The captures are
  // copies, so they stay valid inside the moved config.
  config.webRTCManagerClass = [factory, noIceServers](qvn::server::WebRTCCallbacks callbacks) {
    auto sender = factory(std::move(callbacks));
    // The cast relies on this factory producing a WebRTCManager.
    if (noIceServers) static_cast<qvn::webrtc::WebRTCManager&>(*sender).iceServers.clear();
    return sender;
  };
  return qvn::test::runHost(std::move(config), [](qvn::server::Server& server) {
    // The sender is closed before the count is printed, so downloads counted up to then are
    // included.
    if (server.webRTC) server.webRTC->closeWebRTC();
    // std::endl flushes, so a program reading through a pipe gets the line at once.
    std::cout << "DOWNLOADS " << server.downloadCount() << std::endl;
  });
}
