#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/Entry.hpp"
#include "app/StartUp.hpp"
#include "app/TopLevel.hpp"
#include "bases/kernel/Clipboard.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/kernel/ErrorReporter.hpp"

namespace {

// A share joins every thread it started, but the WebRTC stack's own threads (its network,
// worker and signalling threads and the task queues behind them) cannot be joined from here and
// outlive the last connection in its static state, so static destruction at exit could race
// with them: flush what must reach its destination and end the process without it.
[[noreturn]] void finish(int code) {
  qvn::kernel::endClipboardCopies();
  qvn::kernel::ErrorReporter::shutdown();
  spdlog::shutdown();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  try {
    qvn::startUp(arguments);
  } catch (const std::exception& error) {
    // An unusable setting (TRANSFER_CHUNK_SIZE) or a broken environment: refuse to start.
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  try {
    finish(qvn::runWithTopLevelHandling([&arguments] { return qvn::main(arguments); }));
  } catch (const std::exception& error) {
    // Re-raised on request (RAISE_EXCEPTION) after it was reported.
    std::fprintf(stderr, "%s\n", error.what());
    finish(1);
  }
}
