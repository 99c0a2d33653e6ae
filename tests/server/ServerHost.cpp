// Runs one sharing server from the command line so that real clients (curl, wget, Chromium) can be
// pointed at it in tests and benchmarks. Prints "PORT <n>" once it listens.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "bases/server/Server.hpp"

namespace {

volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) { interrupted = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: qvn_server_host --dir D --file F --uid U [--base-dir B] [--port N] [--max-downloads N]\n"
               "       [--timeout S] [--user U] [--password P] [--e2ee] [--relay-only]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qvn::ServerConfig config;
  config.cliMode = false;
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
    else if (a == "--port") config.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (a == "--max-downloads") config.maxDownloads = std::stoi(value());
    else if (a == "--timeout") config.timeout = std::stoi(value());
    else if (a == "--user") config.authUser = value();
    else if (a == "--password") config.authPassword = value();
    else if (a == "--e2ee") config.e2eeEnabled = true;
    else if (a == "--relay-only") config.enableWebRTC = false;
    else return usage();
  }
  if (config.directory.empty() || config.uid.empty()) return usage();
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  config.interrupted = [] { return interrupted != 0; };
  try {
    auto server = qvn::createServer(std::move(config));
    std::cout << "PORT " << server->port() << std::endl;
    server->start();
  } catch (const qvn::ServerInterrupted&) {
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "server failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
