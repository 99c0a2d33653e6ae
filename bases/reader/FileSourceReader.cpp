/*
 * Serves one regular file as a sequence of blocks and tells whether it still matches stored
 * metadata. The constructor checks the path and notes name and size; iterChunks opens the file
 * anew each time and hands the descriptor to a FileChunkStream, which owns it from then on. The
 * hash and the integrity check query the path again, so they describe the file as it is at that
 * moment, not as it was at construction.
 */
#include "bases/reader/FileSourceReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "bases/reader/MetadataHash.hpp"
#include "bases/util/UniqueFd.hpp"

namespace qvn::reader {

namespace {

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Reads from the current position until the block is full or the file ends.
class FileChunkStream : public ChunkStream {
 public:
  // Takes over fd, which must already stand at the first byte wanted; path serves only error
  // messages.
  FileChunkStream(std::string path, util::UniqueFd fd, std::size_t chunkSize)
      : path_(std::move(path)), fd_(std::move(fd)), chunkSize_(chunkSize) {}

  // For 250 bytes and a chunk size of 100 the blocks are 100, 100 and 50, then false. For 200
  // bytes the third call reads nothing and returns false.
  bool next(std::vector<std::uint8_t>& block) override {
    if (!fd_) return false;
    block.resize(chunkSize_);
    std::size_t filled = 0;
    // read() may deliver less than asked, so the loop goes on until the block is full; only the
    // last block can be short.
    while (filled < chunkSize_) {
      ssize_t got = ::read(fd_.get(), block.data() + filled, chunkSize_ - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Saved first, because closing the descriptor may overwrite errno. The closed descriptor
        // also makes later calls return false.
        int error = errno;
        fd_.reset();
        throw std::system_error(error, std::generic_category(), "Error reading " + path_);
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    block.resize(filled);
    if (filled < chunkSize_) fd_.reset();  // the end: release the handle at once
    return filled > 0;
  }

 private:
  std::string path_;
  util::UniqueFd fd_;
  std::size_t chunkSize_;
};

}  // namespace

FileSourceReader::FileSourceReader(const std::string& path) : path_(path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::invalid_argument("Not a file: " + path);
  contentName_ = baseName(path);
  contentType_ = "application/octet-stream";
  // A snapshot: size_ does not follow a file that grows later.
  size_ = static_cast<std::uint64_t>(st.st_size);
  supportsRange_ = true;
  supportsUploadResume_ = true;
}

std::unique_ptr<ChunkStream> FileSourceReader::iterChunks(std::size_t chunkSize, std::uint64_t start) {
  // With 0, next() would return false at once and the file would look empty.
  if (chunkSize == 0) throw std::invalid_argument("Chunk size must be positive");
  util::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "Cannot open " + path_);
  // A new descriptor already stands at 0. Seeking past the end succeeds, and the stream then
  // yields no block.
  if (start > 0 && ::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot seek in " + path_);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<FileChunkStream>(path_, std::move(fd), chunkSize);
}

std::optional<std::string> FileSourceReader::getMetadataHash() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  MetadataHasher hasher;
  // The order and width of these fields are part of the hash; changing either makes hashes stored
  // earlier stop matching.
  hasher.addBytes(baseName(path_));
  hasher.addU64(static_cast<std::uint64_t>(st.st_size));
  hasher.addI64(mtimeNanos(mtimeSeconds(st)));
  return hasher.hexDigest();
}

// A non-empty stored hash decides alone, and storedSize and storedMtime are then not looked at.
// Without one, size and time are compared directly.
bool FileSourceReader::validateIntegrity(std::uint64_t storedSize, double storedMtime,
                                         const std::optional<std::string>& storedHash, bool raiseOnError) {
  auto fail = [&](const std::string& message) {
    if (raiseOnError) throw std::runtime_error(message);
    return false;
  };
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return fail("File no longer exists: " + path_);
  if (storedHash && !storedHash->empty()) {
    // If the file vanishes after the stat above, the hash is absent, which differs from any stored
    // text and counts as modified.
    if (getMetadataHash() != *storedHash) return fail("File modified: " + path_);
    return true;
  }
  if (static_cast<std::uint64_t>(st.st_size) != storedSize) return fail("File size changed: " + path_);
  // Compared exactly, so storedMtime must be an unrounded result of mtimeSeconds.
  if (mtimeSeconds(st) != storedMtime) return fail("File modified: " + path_);
  return true;
}

}  // namespace qvn::reader
