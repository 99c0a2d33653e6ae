/*
 * Produces the planned archive block by block from a cursor made of segment_ and skip_. next fills
 * each block across segment borders, taking headers from fillHeader and file bytes from fillData,
 * and alone moves the cursor. Every segment must yield exactly its planned length: strict mode
 * throws when a file cannot deliver, while lenient mode pads with zeros. CRCs are computed by a
 * separate read of the file and kept in the shared index, so a stream that starts past the data
 * can still write the descriptor.
 */
#include "bases/reader/StoreZipStream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "bases/kernel/Logging.hpp"
#include "bases/reader/Crc32.hpp"
#include "bases/reader/FileChangeCheck.hpp"
#include "bases/reader/FolderChangedException.hpp"

namespace qvn::reader {

namespace {
constexpr std::size_t CRC_READ_SIZE = 1048576;
}

std::uint32_t fileCrc32(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open");
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st {};
  // A small file gets a buffer just over its size instead of the full 1 MiB. The size is only a
  // hint, because the loop reads until read returns 0, so a file that grows is still covered. The
  // extra byte also keeps the buffer from being empty for an empty file.
  const std::size_t bufferSize =
      ::fstat(fd.get(), &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < CRC_READ_SIZE
          ? static_cast<std::size_t>(st.st_size) + 1  // one more byte sees the end in the same read
          : CRC_READ_SIZE;
  // Not zero-filled: every byte used is read first.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
  std::uint32_t crc = 0;
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.get(), bufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (got == 0) break;
    crc = crc32Update(crc, buffer.get(), static_cast<std::size_t>(got));
  }
  return crc;
}

StoreZipStream::StoreZipStream(std::shared_ptr<const SegmentIndex> index, std::size_t chunkSize, std::uint64_t start,
                               bool strict)
    : index_(std::move(index)), chunkSize_(chunkSize), strict_(strict), logger_(kernel::getLogger("reader")) {
  // A start at or past the end gives a stream whose first next returns false; locate would throw
  // for such an offset.
  if (start >= index_->totalSize) {
    done_ = true;
    segment_ = index_->segments.size();
  } else if (start > 0) {
    Location location = index_->locate(static_cast<std::int64_t>(start));
    segment_ = location.segment_index;
    skip_ = location.offset_in_segment;
  }
}

StoreZipStream::~StoreZipStream() = default;

// Runs its body once, whether the archive ended or an error stopped it, so the file is closed and
// the end logged a single time.
void StoreZipStream::finish() {
  if (done_) return;
  done_ = true;
  file_.reset();
  logger_->debug("ZIP build END: mode=store");
}

bool StoreZipStream::next(std::vector<std::uint8_t>& block) {
  if (done_) return false;
  block.resize(chunkSize_);
  std::size_t filled = 0;
  const auto& segments = index_->segments;
  try {
    // With blocks of 64 and the segments [0,35), [35,135), [135,151), [151,202), [202,224), the
    // first block takes 35 header bytes and 29 data bytes. The fourth takes the last 10 central
    // bytes and the 22 end bytes, so it is 32 long.
    while (filled < chunkSize_ && segment_ < segments.size()) {
      const Segment& segment = segments[segment_];
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(segment.length - skip_, chunkSize_ - filled));
      if (segment.type == SegmentType::FILE_DATA) {
        fillData(index_->entries[*segment.entry_index], block.data() + filled, take);
      } else {
        fillHeader(segment, block.data() + filled, take);
      }
      filled += take;
      skip_ += take;
      // The file and its flags belong to one data segment; clearing them here makes the next file
      // go through openData again and ends any zero filling.
      if (skip_ == segment.length) {
        ++segment_;
        skip_ = 0;
        file_.reset();
        dataOpened_ = zeroFill_ = false;
      }
    }
  } catch (...) {
    // After an error the stream counts as finished, so a further next returns false instead of
    // resuming midway.
    finish();
    throw;
  }
  block.resize(filled);
  if (segment_ == segments.size()) finish();
  return filled > 0;
}

void StoreZipStream::fillHeader(const Segment& segment, std::uint8_t* out, std::size_t length) {
  // A header may be split over several blocks. It is generated once, kept under its segment
  // number, and copied from skip_ onward; the copy relies on the generated size matching
  // segment.length.
  if (headerSegment_ != segment_) {
    header_.clear();
    const IndexedEntry* entry = segment.entry_index ? &index_->entries[*segment.entry_index] : nullptr;
    const auto count = index_->entries.size();
    switch (segment.type) {
      case SegmentType::LFH:
        appendLocalHeader(header_, entry->fields(0), entry->data_length);
        break;
      case SegmentType::DESCRIPTOR:
        appendDataDescriptor(header_, entryCrc(*entry), entry->data_length, entry->data_length,
                             entry->needs_zip64_descriptor);
        break;
      case SegmentType::CENTRAL_DIR:
        appendCentralHeader(header_, entry->fields(entryCrc(*entry)));
        break;
      case SegmentType::ZIP64_EOCD:
        appendZip64End(header_, count, index_->centralDirSize, index_->centralDirStart);
        break;
      case SegmentType::ZIP64_LOCATOR:
        // The ZIP64 end record directly follows the central directory, so its offset is the
        // directory's start plus its size.
        appendZip64Locator(header_, index_->centralDirStart + index_->centralDirSize);
        break;
      case SegmentType::EOCD:
        appendEnd(header_, count, index_->centralDirSize, index_->centralDirStart);
        break;
      case SegmentType::FILE_DATA:
        break;
    }
    headerSegment_ = segment_;
  }
  std::memcpy(out, header_.data() + skip_, length);
}

void StoreZipStream::openData(const IndexedEntry& entry) {
  // Set before anything can fail, so the check and the open are tried once per segment and not
  // again for each block.
  dataOpened_ = true;
  checkFileUnchanged(entry, strict_, *logger_);
  file_.reset(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file_) return onReadFailure(entry, std::strerror(errno));
  ::posix_fadvise(file_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void StoreZipStream::onReadFailure(const IndexedEntry& entry, const std::string& error) {
  file_.reset();
  if (strict_) throw FolderChangedException("File read failed in strict mode (permissions/I/O error): " + entry.path);
  logger_->error("Error during file read for {}: {}", entry.path, error);
  zeroFill_ = true;  // later offsets must still hold
}

void StoreZipStream::fillData(const IndexedEntry& entry, std::uint8_t* out, std::size_t length) {
  if (!dataOpened_) openData(entry);
  std::size_t done = 0;
  while (done < length && !zeroFill_) {
    // skip_ counts from the start of the segment, which is also the start of the file, so a
    // resumed stream reads from the right place. next advances skip_ only after this method
    // returns.
    const auto position = static_cast<off_t>(skip_ + done);
    ssize_t got = ::pread(file_.get(), out + done, length - done, position);
    if (got < 0) {
      if (errno == EINTR) continue;
      onReadFailure(entry, std::strerror(errno));
      break;
    }
    if (got == 0) {
      // The file ended before its scanned size: never shift the bytes that follow.
      struct stat st {};
      const std::uint64_t current = ::stat(entry.path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      const std::string message = "File size changed during transfer: " + entry.path + " (expected " +
                                  std::to_string(entry.size) + ", got " + std::to_string(current) + ")";
      file_.reset();
      if (strict_) {
        logger_->error("{}", message);
        throw FolderChangedException(message, entry.path);
      }
      logger_->warn("{}", message);
      // If a file scanned at 100 bytes now ends at 60, lenient mode sends 60 real bytes and 40
      // zeros, and the descriptor keeps its planned offset.
      zeroFill_ = true;
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  // Also covers later blocks of a segment already marked for zero filling: the loop is skipped,
  // done is 0 and the whole range is cleared.
  if (done < length) std::memset(out + done, 0, length - done);
}

// The first caller reads the whole file and later ones, in this or another stream over the same
// index, reuse the slot. Directories and empty files need no read, as the CRC-32 of no bytes is 0.
std::uint32_t StoreZipStream::entryCrc(const IndexedEntry& entry) {
  if (auto known = entry.crc.get()) return *known;
  std::uint32_t crc = 0;
  if (!entry.isDir && entry.data_length > 0) {
    try {
      crc = fileCrc32(entry.path);
    } catch (const std::system_error& error) {
      if (strict_)
        throw FolderChangedException("CRC computation failed in strict mode (permissions/I/O error): " + entry.path);
      logger_->error("Error during crc computation for {}: {}", entry.path, error.what());
      crc = 0;
    }
  }
  entry.crc.set(crc);
  return crc;
}

}  // namespace qvn::reader
