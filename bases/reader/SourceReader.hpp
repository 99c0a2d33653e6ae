#pragma once
// One interface for everything the program sends: a named, sized byte stream read in blocks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::reader {

// A lazily produced sequence of blocks; destroying it abandons the sequence and frees its handles.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // Fills block with the next block (every block but the last exactly the chunk size); false at the end.
  virtual bool next(std::vector<std::uint8_t>& block) = 0;
};

class SourceReader {
 public:
  virtual ~SourceReader() = default;

  const std::string& contentName() const { return contentName_; }
  const std::string& contentType() const { return contentType_; }
  // Exact length, absent when it cannot be known before streaming.
  std::optional<std::uint64_t> size() const { return size_; }
  bool supportsRange() const { return supportsRange_; }
  bool supportsUploadResume() const { return supportsUploadResume_; }

  // The stream from byte start to its end, in blocks of chunkSize.
  virtual std::unique_ptr<ChunkStream> iterChunks(std::size_t chunkSize, std::uint64_t start = 0) = 0;
  // Fingerprint of name, size and modification time; absent when the item is gone.
  virtual std::optional<std::string> getMetadataHash() = 0;
  // Whether the item still matches what was recorded earlier.
  virtual bool validateIntegrity(std::uint64_t storedSize, double storedMtime,
                                 const std::optional<std::string>& storedHash = std::nullopt,
                                 bool raiseOnError = false) = 0;

 protected:
  std::string contentName_;
  std::string contentType_;
  std::optional<std::uint64_t> size_;
  bool supportsRange_ = false;
  bool supportsUploadResume_ = false;
};

// A folder reader for a directory (links followed), a file reader for anything else.
std::unique_ptr<SourceReader> build(const std::string& path,
                                    const std::optional<std::string>& compression = std::nullopt);

}  // namespace qvn::reader
