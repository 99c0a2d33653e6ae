#include "bases/kernel/Print.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "bases/util/Utf8.hpp"

namespace qvn::kernel {

namespace {

void printLine(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = util::utf8SequenceLength(text, i);
    if (length == 0) {
      line.push_back('?');
      ++i;
    } else {
      line.append(text.substr(i, length));
      i += length;
    }
  }
  line.push_back('\n');
  // One lock for both streams: on one terminal, their lines keep the order in which they were printed.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void flushPrint(std::string_view text) { printLine(stdout, text); }

void flushPrintError(std::string_view text) { printLine(stderr, text); }

}  // namespace qvn::kernel
