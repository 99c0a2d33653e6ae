/*
 * Turns command-line options into a server configuration and runs one server until it ends. A
 * host's main feeds its arguments to parseSharedHostOption, checks the result with
 * hasRequiredHostOptions, calls stopOnSignals and hands the configuration to runHost. A signal
 * only sets a flag; the server asks for it through config.interrupted and leaves start() with
 * ServerInterrupted, which runHost turns into exit status 0 without calling afterStop.
 */
#include "tests/server/HostOptions.hpp"

#include <csignal>
#include <iostream>
#include <stdexcept>

#include "bases/e2ee/E2EEManager.hpp"

namespace qvn::test {
namespace {

// A volatile sig_atomic_t is a type that a signal handler may portably write. Nothing resets it,
// so a signal that comes before start() still counts.
volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) { interrupted = 1; }

}  // namespace

bool parseSharedHostOption(int argc, char** argv, int& i, server::ServerConfig& config) {
  const std::string option = argv[i];
  auto value = [&]() -> std::string {
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + option);
    // Moves the caller's index too, so its loop skips the value: with --port at i = 1, i ends at 2
    // and the loop resumes at 3.
    return argv[++i];
  };
  if (option == "--dir")
    config.directory = value();
  else if (option == "--file")
    config.file = value();
  else if (option == "--uid")
    config.uid = value();
  else if (option == "--base-dir")
    config.baseDir = value();
  else if (option == "--port")
    config.port = static_cast<std::uint16_t>(std::stoi(value()));
  else if (option == "--max-downloads")
    config.maxDownloads = std::stoi(value());
  else if (option == "--timeout")
    config.timeout = std::stoi(value());
  else if (option == "--user")
    config.authUser = value();
  else if (option == "--password")
    config.authPassword = value();
  else if (option == "--e2ee")
    config.e2eeEnabled = true;
  else if (option == "--e2ee-link")
    config.e2eeKeyInLink = true;
  else if (option == "--relay-only")
    config.enableWebRTC = false;
  else
    return false;
  return true;
}

void stopOnSignals(server::ServerConfig& config) {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  config.interrupted = [] { return interrupted != 0; };
}

bool hasRequiredHostOptions(const server::ServerConfig& config) {
  return !config.directory.empty() && !config.uid.empty();
}

int runHost(server::ServerConfig config, const std::function<void(server::Server&)>& afterStop) {
  try {
    auto server = server::createServer(std::move(config));
    // endl flushes, so a parent reading through a pipe gets the port before start() blocks.
    std::cout << "PORT " << server->port() << std::endl;
    // What the share flow appends to the link as its fragment.
    if (server->e2eeKeyInLink) std::cout << "FRAGMENT " << server->e2eeManager->linkKey() << std::endl;
    server->start();
    if (afterStop) afterStop(*server);
  } catch (const server::ServerInterrupted&) {
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "server failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace qvn::test
