/*
 * Maps each item to one file and each chunk to a byte range of it. begin() creates the file at
 * full size, openChunk() hands out sinks that write at their own offsets through their own
 * descriptors, and complete() checks the size and flushes. Sinks share no file position, so they
 * need no lock between them. open() then gives a reader that owns its descriptor.
 */
#include "tools/service/LocalItemStorage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bases/util/UniqueFd.hpp"

namespace qvn::service {

namespace {

StorageError systemError(const std::string& what) { return StorageError(what + ": " + std::strerror(errno)); }

class FileChunkSink final : public ChunkSink {
 public:
  FileChunkSink(util::UniqueFd fd, std::int64_t offset, std::int64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}

  void write(std::string_view bytes) override {
    // Checked before anything is written, so an oversized piece cannot spill into the next chunk's
    // range. With 250 bytes in chunks of 100, chunk 3 has offset 200 and length 50: after 40
    // bytes, a piece of 11 is refused whole.
    if (static_cast<std::int64_t>(bytes.size()) > length_ - written_)
      throw StorageError("The chunk is longer than " + std::to_string(length_) + " bytes");
    while (!bytes.empty()) {
      // pwrite may take fewer bytes than asked; the loop advances by what it took and sends the
      // rest.
      ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), offset_ + written_);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw systemError("Cannot write the chunk");
      }
      written_ += n;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void finish() override {
    // write() already bars excess bytes, so this catches a chunk that ended early.
    if (written_ != length_)
      throw StorageError("The chunk has " + std::to_string(written_) + " bytes, expected " + std::to_string(length_));
    // Writeback of the chunk starts now rather than when the readiness check flushes the whole item,
    // which then waits only for the last chunks. Only a hint: it neither waits nor fails the chunk.
    ::sync_file_range(fd_.get(), offset_, length_, SYNC_FILE_RANGE_WRITE);
  }

 private:
  util::UniqueFd fd_;
  std::int64_t offset_;
  std::int64_t length_;
  std::int64_t written_ = 0;
};

class FileItemSource final : public ItemSource {
 public:
  FileItemSource(util::UniqueFd fd, std::int64_t size) : fd_(std::move(fd)), size_(size) {}
  std::int64_t size() const override { return size_; }
  std::size_t read(std::int64_t offset, char* buffer, std::size_t length) override {
    for (;;) {
      // A positioned read leaves no state behind, so calls may come in any order of offsets. It
      // may return less than length before the end; only 0 for a nonzero length means the end.
      ssize_t n = ::pread(fd_.get(), buffer, length, offset);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw systemError("Cannot read the item");
    }
  }
  int fileDescriptor() const override { return fd_.get(); }

 private:
  util::UniqueFd fd_;
  std::int64_t size_;
};

}  // namespace

// Neither "/" nor "." passes, so an id such as "../x" cannot name a path outside the directory.
// The unsigned char matters because isalnum is undefined for negative values.
bool isSafeUploadId(const std::string& uid) {
  if (uid.empty() || uid.size() > 64) return false;
  for (unsigned char c : uid)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

LocalItemStorage::LocalItemStorage(std::string directory) : directory_(std::move(directory)) {
  // An existing directory is the normal case on a restart. mkdir makes only the last path
  // component, so the parent must exist.
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("Cannot create " + directory_);
}

std::string LocalItemStorage::pathOf(const std::string& uid) const {
  if (!isSafeUploadId(uid)) throw StorageError("Invalid upload id");
  return directory_ + "/" + uid;
}

std::string LocalItemStorage::chunkPath(const std::string& uid, std::int64_t index) {
  return "upload/chunk/" + uid + "/" + std::to_string(index);
}

ChunkTargets LocalItemStorage::begin(const ItemLayout& layout, const std::string& preferredMethod) {
  // O_TRUNC drops whatever an earlier begin() with the same uid left in the file.
  util::UniqueFd fd(::open(pathOf(layout.uid).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw systemError("Cannot create the item");
  // Ranges not yet written read as zeros, and chunks can land in any order without changing the
  // size.
  if (::ftruncate(fd.get(), layout.fileSize) != 0) throw systemError("Cannot size the item");
  ChunkTargets targets{preferredMethod, {}};
  targets.endpoints.reserve(static_cast<std::size_t>(layout.totalChunks));
  for (std::int64_t k = 1; k <= layout.totalChunks; ++k) targets.endpoints.push_back(chunkPath(layout.uid, k));
  return targets;
}

std::unique_ptr<ChunkSink> LocalItemStorage::openChunk(const ItemLayout& layout, std::int64_t index) {
  if (index < 1 || index > layout.totalChunks) throw StorageError("No chunk " + std::to_string(index));
  // Without O_CREAT, a chunk that arrives after remove() fails instead of bringing the file back.
  util::UniqueFd fd(::open(pathOf(layout.uid).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throw systemError("Cannot open the item");
  return std::make_unique<FileChunkSink>(std::move(fd), layout.chunkOffset(index), layout.chunkLength(index));
}

void LocalItemStorage::complete(const ItemLayout& layout, const nlohmann::json&) {
  util::UniqueFd fd(::open(pathOf(layout.uid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw systemError("Cannot open the item");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw systemError("Cannot inspect the item");
  // begin() already set this size, so the check passes even with chunks still absent; the
  // service's chunk records tell whether they all came.
  if (st.st_size != layout.fileSize)
    throw StorageError("The stored item has " + std::to_string(st.st_size) + " bytes, expected " +
                       std::to_string(layout.fileSize));
  // The flush covers the file's data whichever descriptor wrote it, so the sinks need not sync
  // their own chunks.
  if (::fdatasync(fd.get()) != 0) throw systemError("Cannot flush the item");
}

std::unique_ptr<ItemSource> LocalItemStorage::open(const std::string& uid) {
  util::UniqueFd fd(::open(pathOf(uid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw systemError("The item is gone");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw systemError("Cannot inspect the item");
  return std::make_unique<FileItemSource>(std::move(fd), st.st_size);
}

void LocalItemStorage::remove(const std::string& uid) {
  // A missing file counts as removed, which makes repeated calls harmless.
  if (::unlink(pathOf(uid).c_str()) != 0 && errno != ENOENT) throw systemError("Cannot remove the item");
}

}  // namespace qvn::service
