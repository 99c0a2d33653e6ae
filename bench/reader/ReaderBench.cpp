// Times the folder reader: "stream DIR OUT" streams the archive twice (cold and cached CRCs) into OUT;
// "size DIR" times the exact size (one scan and the index). Figures go to standard output, one per line.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bases/reader/ZipDirSourceReader.hpp"
#include "bases/util/UniqueFd.hpp"

namespace {

// 256 KiB, the block size asked of iterChunks; streamOnce writes out whatever length comes back.
constexpr std::size_t BLOCK = 262144;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Builds a fresh reader on each call, so a second run can only be faster through state kept
// outside the reader, such as what clearCache empties.
std::uint64_t streamOnce(const std::string& dir, int out) {
  qvn::reader::ZipDirSourceReader reader(dir);
  auto stream = reader.iterChunks(BLOCK);
  std::vector<std::uint8_t> block;
  std::uint64_t total = 0;
  while (stream->next(block)) {
    std::size_t done = 0;
    // write may take fewer bytes than asked: if 200000 of 262144 go out, the next call starts at
    // offset 200000 with 62144 left.
    while (done < block.size()) {
      ssize_t wrote = ::write(out, block.data() + done, block.size() - done);
      // Zero counts as a failure too, since done would not advance and the loop would never end.
      if (wrote <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(wrote);
    }
    total += block.size();
  }
  if (total != *reader.size()) throw std::runtime_error("streamed length differs from the announced size");
  return total;
}

int stream(const std::string& dir, const std::string& outPath) {
  qvn::util::UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) {
    std::perror(outPath.c_str());
    return 1;
  }
  // Emptied before the clock starts and not again between the runs, so the first run is the cold
  // one.
  qvn::reader::ZipDirSourceReader::clearCache();
  auto start = std::chrono::steady_clock::now();
  const std::uint64_t bytes = streamOnce(dir, out.get());
  const double first = seconds(start);
  start = std::chrono::steady_clock::now();
  // The same descriptor goes on from where the first run stopped, so a regular file ends up with
  // two copies of the archive while "bytes" reports one.
  streamOnce(dir, out.get());
  const double second = seconds(start);
  std::printf("bytes %llu\nfirst %.3f\nsecond %.3f\n", static_cast<unsigned long long>(bytes), first, second);
  return 0;
}

int size(const std::string& dir) {
  qvn::reader::ZipDirSourceReader::clearCache();
  auto start = std::chrono::steady_clock::now();
  qvn::reader::ZipDirSourceReader reader(dir);
  // The clock covers the constructor alone; the figures printed below are read after it stops.
  const double took = seconds(start);
  std::printf("entries %zu\nsize %llu\nseconds %.3f\n", reader.segmentIndex()->entries.size(),
              static_cast<unsigned long long>(*reader.size()), took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::strcmp(argv[1], "stream") == 0) return stream(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "size") == 0) return size(argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s stream DIR OUT | size DIR\n", argv[0]);
  return 2;
}
