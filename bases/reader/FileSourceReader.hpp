#pragma once
// A regular file read byte for byte; no handle is kept between calls.
#include <string>

#include "bases/reader/SourceReader.hpp"

namespace qvn::reader {

class FileSourceReader : public SourceReader {
 public:
  // Throws std::invalid_argument "Not a file: <path>" unless path names a regular file (links followed).
  explicit FileSourceReader(const std::string& path);

  // The path the reader was built for (as given), e.g. for sendfile.
  const std::string& path() const { return path_; }

  std::unique_ptr<ChunkStream> iterChunks(std::size_t chunkSize, std::uint64_t start = 0) override;
  std::optional<std::string> getMetadataHash() override;
  bool validateIntegrity(std::uint64_t storedSize, double storedMtime,
                         const std::optional<std::string>& storedHash = std::nullopt,
                         bool raiseOnError = false) override;

 private:
  std::string path_;
};

}  // namespace qvn::reader
