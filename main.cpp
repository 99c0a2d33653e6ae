#include <iostream>
#include <string>

#include "bases/kernel/Constants.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::cout << "qvn " << qvn::PUBLIC_VERSION << "\n";
    return 0;
  }
  std::cout << "usage: qvn [-h] [--version] ...\n";
  return 0;
}
