/*
 * Writes console lines and passes each one on to an optional sink. A line is cleaned of invalid
 * UTF-8, written under the stream lock, then given to the sink outside both locks.
 */
#include "bases/kernel/Print.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "bases/util/Utf8.hpp"

namespace qvn::kernel {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<const PrintSink>& sinkSlot() {
  static std::shared_ptr<const PrintSink> sink;
  return sink;
}

void toSink(std::string_view line, bool error) {
  // The copy keeps the sink alive if another thread replaces it meanwhile. Calling it unlocked
  // lets a sink print or call setPrintSink without deadlock.
  std::shared_ptr<const PrintSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) (*sink)(line, error);
}

void printLine(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = util::utf8SequenceLength(text, i);
    if (length == 0) {
      // One bad byte costs one '?' and decoding resumes at the next byte, so 'a', 0xFF, 'b' gives
      // "a?b".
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
  {
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  }
  // The sink gets the line without its break.
  line.pop_back();
  toSink(line, stream == stderr);
}

}  // namespace

void flushPrint(std::string_view text) { printLine(stdout, text); }

void flushPrintError(std::string_view text) { printLine(stderr, text); }

void setPrintSink(PrintSink sink) {
  std::shared_ptr<const PrintSink> next = sink ? std::make_shared<const PrintSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex());
  sinkSlot() = std::move(next);
}

}  // namespace qvn::kernel
