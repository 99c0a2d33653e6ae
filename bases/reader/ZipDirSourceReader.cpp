/*
 * Presents a folder as one ZIP and picks between two ways of producing it. In store mode the
 * constructor takes the planned index from the scan cache, or scans, builds and stores it; size,
 * hash and streams then all come from that index. In deflate mode index_ stays null, and the other
 * methods test it to tell the modes apart. Cache keys go through absoluteFolderPath both when
 * stored and when cleared.
 */
#include "bases/reader/ZipDirSourceReader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "bases/kernel/Logging.hpp"
#include "bases/reader/DeflateZipStream.hpp"
#include "bases/reader/MetadataHash.hpp"
#include "bases/reader/ScanCache.hpp"
#include "bases/reader/StoreZipStream.hpp"

namespace qvn::reader {

// Different spellings of a folder must give one cache key: "/data/a/../b/" becomes "/data/b". The
// work is on the text, so symbolic links are not resolved.
std::string absoluteFolderPath(const std::string& path) {
  std::string normal = std::filesystem::absolute(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

ZipDirSourceReader::ZipDirSourceReader(const std::string& dirPath, const std::string& compression,
                                       std::optional<bool> strictMode) {
  struct stat st {};
  if (::stat(dirPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::invalid_argument("Not a directory: " + dirPath);
  if (compression != "store" && compression != "deflate")
    throw std::invalid_argument("Invalid compression: " + compression);
  dirPath_ = absoluteFolderPath(dirPath);
  compression_ = compression;
  const bool store = compression == "store";
  strict_ = strictMode.value_or(store);

  std::string base = std::filesystem::path(dirPath_).filename().string();
  // "/data/photos" gives "photos.zip"; the root folder has no last component and falls back to
  // "archive.zip".
  contentName_ = (base.empty() || base == "." || base == "..") ? "archive.zip" : base + ".zip";
  contentType_ = "application/zip";
  supportsRange_ = store;
  supportsUploadResume_ = store;
  if (!store) return;  // deflate mode reads nothing until it streams

  auto logger = kernel::getLogger("reader");
  // A cached index is used without a new scan, so the size and hash describe the folder as it was
  // scanned, until the cache entry is cleared or replaced.
  index_ = ScanCache::instance().find(dirPath_);
  if (index_) {
    logger->debug("Using cached SegmentIndex for {}", dirPath_);
  } else {
    logger->debug("Building SegmentIndex for {}", dirPath_);
    index_ = SegmentIndex::build(scanFolder(dirPath_));
    ScanCache::instance().put(dirPath_, index_);
  }
  size_ = index_->totalSize;
}

std::unique_ptr<ChunkStream> ZipDirSourceReader::iterChunks(std::size_t chunkSize, std::uint64_t start) {
  // The signed view turns 2^64 - 1 into -1, which is refused in both modes. A positive start needs
  // the index, because only there is each byte's position known beforehand.
  const auto signedStart = static_cast<std::int64_t>(start);
  if (!index_ && signedStart > 0) throw std::runtime_error("Range/offset resume only supported for store mode");
  if (signedStart < 0) throw std::runtime_error("Negative offset not supported");
  if (chunkSize == 0) throw std::invalid_argument("Chunk size must be positive");
  kernel::getLogger("reader")->debug("ZIP build START: mode={}, chunkSize={}, folder={}, start={}", compression_,
                                     chunkSize, dirPath_, start);
  if (index_) return std::make_unique<StoreZipStream>(index_, chunkSize, start, strict_);
  return std::make_unique<DeflateZipStream>(dirPath_, chunkSize, strict_);
}

std::optional<std::string> ZipDirSourceReader::getMetadataHash() {
  if (!index_) return std::nullopt;
  // Pointers are sorted instead of the entries, whose positions the segments refer to by number.
  // Sorting makes the hash independent of scan order.
  std::vector<const IndexedEntry*> sorted;
  sorted.reserve(index_->entries.size());
  for (const auto& entry : index_->entries) sorted.push_back(&entry);
  // Byte order of UTF-8 is code-point order.
  std::sort(sorted.begin(), sorted.end(),
            [](const IndexedEntry* a, const IndexedEntry* b) { return a->arcname_bytes() < b->arcname_bytes(); });
  MetadataHasher hasher;
  for (const IndexedEntry* entry : sorted) {
    hasher.addBytes(entry->arcname_bytes());
    hasher.addU64(entry->size);
    // An entry without a modification time adds only its name and size.
    if (entry->mtime) hasher.addI64(mtimeNanos(*entry->mtime));
  }
  return hasher.hexDigest();
}

// The stored size and time are ignored here; the hash alone decides. Without an index or a stored
// hash there is nothing to compare, and the result is true.
bool ZipDirSourceReader::validateIntegrity(std::uint64_t, double, const std::optional<std::string>& storedHash,
                                           bool raiseOnError) {
  if (!index_ || !storedHash) return true;
  if (getMetadataHash() == *storedHash) return true;
  if (raiseOnError)
    throw FolderChangedException("Folder contents have changed (files added/removed/modified)", dirPath_);
  return false;
}

// Readers that already exist keep their index through shared ownership; only readers made
// afterwards scan again.
void ZipDirSourceReader::clearCache(const std::optional<std::string>& path) {
  auto logger = kernel::getLogger("reader");
  if (!path) {
    ScanCache::instance().clear();
    logger->debug("Cleared entire ZipDirSourceReader scan cache");
    return;
  }
  const std::string absolute = absoluteFolderPath(*path);
  if (ScanCache::instance().erase(absolute)) logger->debug("Cleared scan cache for {}", absolute);
}

ZipDirSourceReader::CacheStats ZipDirSourceReader::getCacheStats() {
  CacheStats stats;
  stats.paths = ScanCache::instance().paths();
  // Counted from the copied list, not by a second cache call, so both values agree even if another
  // thread changes the cache.
  stats.size = stats.paths.size();
  return stats;
}

}  // namespace qvn::reader
