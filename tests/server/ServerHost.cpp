// Runs one sharing server from the command line so that real clients (curl, wget, Chromium) can be
// pointed at it in tests and benchmarks. Prints "PORT <n>" once it listens.
#include <cstdio>
#include <string>

#include "bases/server/Server.hpp"
#include "tests/server/HostOptions.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qvn_server_host --dir D --file F --uid U [--base-dir B] [--port N] [--max-downloads N]\n"
               "       [--timeout S] [--user U] [--password P] [--e2ee] [--e2ee-link] [--relay-only] [--cli]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qvn::server::ServerConfig config;
  config.cliMode = false;
  for (int i = 1; i < argc; ++i) {
    // --cli: progress as the command line shows it (a bar on a terminal).
    if (std::string(argv[i]) == "--cli")
      config.cliMode = true;
    else if (!qvn::test::parseSharedHostOption(argc, argv, i, config))
      return usage();
  }
  if (!qvn::test::hasRequiredHostOptions(config)) return usage();
  qvn::test::stopOnSignals(config);
  return qvn::test::runHost(std::move(config));
}
