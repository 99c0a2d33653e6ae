/*
 * Gives the reader tests a throwaway folder, file and stream helpers, a shell runner, hex and
 * little-endian conversions, and a log recorder. A typical test creates a TestFolder, writes files
 * into it, fixes their times with setMtime, and passes a reader's output through drain or readAll,
 * which check block sizes while collecting the bytes. Two helpers touch state of the whole
 * process: pinTimeZone, which must run before localEpoch, and LogCapture, which alters the shared
 * reader logger until it is destroyed.
 */
#include "TestFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qvn::test {

namespace fs = std::filesystem;

TestFolder::TestFolder() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, which
  // afterwards holds the real path.
  std::string pattern = (fs::temp_directory_path() / "qvn-reader-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TestFolder::~TestFolder() {
  std::error_code ignored;
  // Restore permissions a test may have taken away so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // chmod follows links, so a link is skipped; otherwise the mode of its target, perhaps outside
    // the folder, would change. Doing this before the increment lets the walk enter a directory
    // that was locked.
    if (!it->is_symlink(ignored)) ::chmod(it->path().c_str(), it->is_directory(ignored) ? 0755 : 0644);
  }
  fs::remove_all(path_, ignored);
}

std::string TestFolder::writeFile(const std::string& relative, const std::string& content) const {
  std::string full = *this / relative;
  fs::create_directories(fs::path(full).parent_path());
  writeBytes(full, content);
  return full;
}

std::string TestFolder::makeDir(const std::string& relative) const {
  std::string full = *this / relative;
  fs::create_directories(full);
  return full;
}

void setMtime(const std::string& path, std::int64_t seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed for " + path);
}

std::string drain(reader::ChunkStream& stream, std::size_t chunkSize, std::vector<std::size_t>* blockSizes) {
  std::string out;
  std::vector<std::uint8_t> block;
  std::vector<std::size_t> sizes;
  while (stream.next(block)) {
    sizes.push_back(block.size());
    out.append(reinterpret_cast<const char*>(block.data()), block.size());
  }
  // Checked after the stream ends, since which block is last is unknown until then. With chunk
  // size 4, ten bytes must come as 4, 4, 2; an empty block is a failure.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i + 1 < sizes.size()) {
      EXPECT_EQ(sizes[i], chunkSize) << "block " << i << " of " << sizes.size();
    } else {
      EXPECT_GE(sizes[i], 1u);
      EXPECT_LE(sizes[i], chunkSize);
    }
  }
  if (blockSizes) *blockSizes = sizes;
  return out;
}

std::string readAll(reader::SourceReader& reader, std::size_t chunkSize, std::uint64_t start) {
  auto stream = reader.iterChunks(chunkSize, start);
  return drain(*stream, chunkSize);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int run(const std::string& command, std::string* output) {
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen((command + " 2>&1").c_str(), "r"), &::pclose);
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) text.append(buffer, got);
  // release hands the pipe over so that it is closed once, here, where the exit status is needed.
  int status = ::pclose(pipe.release());
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qvn::test

#include <ctime>

namespace qvn::test {

// The value is a POSIX rule: one hour ahead of UTC, two in summer, from the last Sunday of March
// to the last Sunday of October. tzset makes the C library read it.
void pinTimeZone() {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
}

std::int64_t localEpoch(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  // tm counts years from 1900 and months from 0, so March 2024 is 124 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // Minus one lets mktime work out whether summer time applies.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 between pairs. For "4b", 4 waits here, then 4 * 16 + 11
  // gives 75. Other characters are skipped, so spacing is free.
  int pending = -1;
  for (char c : hex) {
    int value;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    else
      continue;
    if (pending < 0) {
      pending = value;
    } else {
      out.push_back(static_cast<char>(pending * 16 + value));
      pending = -1;
    }
  }
  return out;
}

std::string toHex(const std::string& bytes) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

void writeStream(reader::SourceReader& reader, const std::string& outPath, std::size_t chunkSize) {
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  auto stream = reader.iterChunks(chunkSize);
  std::vector<std::uint8_t> block;
  while (stream->next(block))
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  // A stream's error state persists, so this one check covers the opening and the writes.
  if (!out) throw std::runtime_error("cannot write " + outPath);
}

// Without the casts a byte of 0x80 or more could sign-extend into the other half. at throws
// out_of_range when the string is too short.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                    static_cast<unsigned char>(bytes.at(at + 1)) << 8);
}
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(le16(bytes, at)) | static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16;
}
std::uint64_t le64(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint64_t>(le32(bytes, at)) | static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32;
}

}  // namespace qvn::test

#include <algorithm>

#include "bases/kernel/Logging.hpp"

namespace qvn::test {

LogCapture::LogCapture()
    : logger_(kernel::getLogger("reader")), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
  // Leaving out the time lets a line be compared as a whole.
  sink_->set_pattern("%l: %v");
  previous_ = logger_->level();
  logger_->sinks().push_back(sink_);
  logger_->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_->set_level(previous_);
}

std::vector<std::string> LogCapture::lines() const { return sink_->last_formatted(); }

bool LogCapture::contains(const std::string& levelAndText) const {
  // Copied, because the formatter's line ending is cut off before the comparison.
  for (std::string line : lines()) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == levelAndText) return true;
  }
  return false;
}

}  // namespace qvn::test
