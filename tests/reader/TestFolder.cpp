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
  std::string pattern = (fs::temp_directory_path() / "qvn-reader-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TestFolder::~TestFolder() {
  std::error_code ignored;
  // Restore permissions a test may have taken away so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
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

std::string drain(ChunkStream& stream, std::size_t chunkSize, std::vector<std::size_t>* blockSizes) {
  std::string out;
  std::vector<std::uint8_t> block;
  std::vector<std::size_t> sizes;
  while (stream.next(block)) {
    sizes.push_back(block.size());
    out.append(reinterpret_cast<const char*>(block.data()), block.size());
  }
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

std::string readAll(SourceReader& reader, std::size_t chunkSize, std::uint64_t start) {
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
  int status = ::pclose(pipe.release());
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qvn::test
