#pragma once
// A folder read as a ZIP archive built on the fly. Store mode knows its exact size and resumes at any
// byte; deflate mode compresses and streams from the start only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/reader/FolderChangedException.hpp"
#include "bases/reader/SegmentIndex.hpp"
#include "bases/reader/SourceReader.hpp"

namespace qvn::reader {

class ZipDirSourceReader : public SourceReader {
 public:
  // Throws std::invalid_argument "Not a directory: <dirPath>" or "Invalid compression: <compression>".
  // strictMode defaults to true in store mode and false in deflate mode.
  explicit ZipDirSourceReader(const std::string& dirPath, const std::string& compression = "store",
                              std::optional<bool> strictMode = std::nullopt);

  // The folder's absolute path.
  const std::string& dirPath() const { return dirPath_; }
  const std::string& compression() const { return compression_; }
  bool strictMode() const { return strict_; }
  // The planned archive (shared with the scan cache); null in deflate mode.
  std::shared_ptr<const SegmentIndex> segmentIndex() const { return index_; }

  // A start that is negative when read as a signed 64-bit number fails with "Negative offset not supported".
  std::unique_ptr<ChunkStream> iterChunks(std::size_t chunkSize, std::uint64_t start = 0) override;
  std::optional<std::string> getMetadataHash() override;
  bool validateIntegrity(std::uint64_t storedSize, double storedMtime,
                         const std::optional<std::string>& storedHash = std::nullopt,
                         bool raiseOnError = false) override;

  struct CacheStats {
    std::size_t size = 0;
    std::vector<std::string> paths;
  };
  // Forgets every cached folder, or only the one at path (made absolute).
  static void clearCache(const std::optional<std::string>& path = std::nullopt);
  static CacheStats getCacheStats();

 private:
  std::string dirPath_;
  std::string compression_;
  bool strict_ = true;
  std::shared_ptr<SegmentIndex> index_;
};

// A path made absolute and lexically normal, without a trailing separator (except for "/").
std::string absoluteFolderPath(const std::string& path);

}  // namespace qvn::reader
