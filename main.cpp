#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/Entry.hpp"
#include "app/StartUp.hpp"
#include "app/TopLevel.hpp"
#include "bases/kernel/Constants.hpp"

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
    return qvn::runWithTopLevelHandling([&arguments] { return qvn::main(arguments); });
  } catch (const std::exception& error) {
    // Re-raised on request (RAISE_EXCEPTION) after it was reported.
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
