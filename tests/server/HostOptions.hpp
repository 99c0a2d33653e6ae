#pragma once
// The command-line options the test share hosts have in common, and their Ctrl+C/TERM handling.
#include <functional>
#include <string>

#include "bases/server/Server.hpp"

namespace qvn::test {

// Reads the option at argv[i] (and its value, advancing i) into config; false when it is not one of
// the shared options. Throws std::invalid_argument for a missing or unusable value.
bool parseSharedHostOption(int argc, char** argv, int& i, server::ServerConfig& config);

// Installs SIGINT/SIGTERM handlers and points config.interrupted at them.
void stopOnSignals(server::ServerConfig& config);

// Whether the options name what a server needs (a directory and an id).
bool hasRequiredHostOptions(const server::ServerConfig& config);

// Creates the server, prints "PORT <n>", serves until it stops, then runs afterStop; the exit status:
// 0 after a normal stop or a signal, 1 (with "server failed: ...") after an error.
int runHost(server::ServerConfig config, const std::function<void(server::Server&)>& afterStop = {});

}  // namespace qvn::test
