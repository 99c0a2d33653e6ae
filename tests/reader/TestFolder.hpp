#pragma once
// A unique temporary directory for one test, removed with everything in it afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "bases/reader/SourceReader.hpp"

namespace qvn::test {

class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Creates parent directories as needed.
  std::string writeFile(const std::string& relative, const std::string& content) const;
  std::string makeDir(const std::string& relative) const;

 private:
  std::string path_;
};

// Sets a path's modification time (seconds since the epoch, nanoseconds) without following links.
void setMtime(const std::string& path, std::int64_t seconds, long nanos = 0);

// Every block of a stream, concatenated; checks the block rule on the way.
std::string drain(reader::ChunkStream& stream, std::size_t chunkSize, std::vector<std::size_t>* blockSizes = nullptr);
std::string readAll(reader::SourceReader& reader, std::size_t chunkSize = 65536, std::uint64_t start = 0);

std::string slurp(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);

// Runs a shell command, returning its exit status and (stdout+stderr) output.
int run(const std::string& command, std::string* output = nullptr);

}  // namespace qvn::test

namespace qvn::test {

// Pins the local time zone of this test process (Central European Time with its summer rule).
void pinTimeZone();
// Seconds since the epoch of a local calendar time in the pinned zone.
std::int64_t localEpoch(int year, int month, int day, int hour, int minute, int second);

// "50 4b 03 04" -> bytes
std::string fromHex(const std::string& hex);
std::string toHex(const std::string& bytes);

// Writes a whole stream into a file (for the command-line tools).
void writeStream(reader::SourceReader& reader, const std::string& outPath, std::size_t chunkSize = 262144);

std::uint16_t le16(const std::string& bytes, std::size_t at);
std::uint32_t le32(const std::string& bytes, std::size_t at);
std::uint64_t le64(const std::string& bytes, std::size_t at);

}  // namespace qvn::test

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace qvn::test {

// Collects what the reader's logger writes while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // "level: message" lines.
  std::vector<std::string> lines() const;
  bool contains(const std::string& levelAndText) const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

}  // namespace qvn::test
