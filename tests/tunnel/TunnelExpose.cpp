// Test helper: exposes a local port through the tunnel runner, prints the link, and serves
// until Ctrl+C (SIGINT) or SIGTERM. Usage: qvn-tunnel-expose PORT [START_TIMEOUT_MS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/tunnel/TunnelRunner.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [START_TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  if (const char* level = std::getenv("QVN_TEST_LOG_LEVEL")) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    for (const char* name : {"BoreClient", "TunnelRunner"}) {
      auto log = qvn::kernel::getLogger(name);
      log->sinks().push_back(sink);
      // from_str turns an unknown level name into off, so a misspelt value silences both loggers.
      log->set_level(spdlog::level::from_str(level));
    }
  }
  qvn::kernel::setupGracefulShutdown();
  // SIGTERM takes the same route as Ctrl+C: the request ends the wait loop below, and the runner
  // is then stopped in the normal flow rather than in the handler.
  std::signal(SIGTERM, [](int) { qvn::kernel::requestInterrupt(); });
  try {
    qvn::tunnel::TunnelRunner runner(0);
    if (argc > 2) runner.setStartTimeout(std::chrono::milliseconds(std::atoll(argv[2])));
    auto [domain, link] = runner.start(std::atoi(argv[1]));
    std::printf("LINK %s\nDOMAIN %s\n", link.c_str(), domain.c_str());
    // Output to a pipe is fully buffered, so without the flush a parent process waiting for the
    // link would see nothing until this helper exits.
    std::fflush(stdout);
    while (!qvn::kernel::waitForInterrupt(std::chrono::milliseconds(500))) {
    }
    runner.stop();
    std::printf("STOPPED\n");
    return 0;
  } catch (const qvn::kernel::UserInterrupt&) {
    // An interrupt that surfaces as an exception, rather than through the wait loop, also ends
    // with status 0; other standard exceptions give 1.
    std::printf("INTERRUPTED\n");
    return 0;
  } catch (const std::exception& e) {
    std::printf("ERROR %s\n", e.what());
    return 1;
  }
}
