#pragma once
// The deflate-mode archive, from offset 0 only: scanned afresh, each file compressed on the way.
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bases/reader/FolderScan.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/reader/ZipRecords.hpp"
#include "bases/util/UniqueFd.hpp"

namespace qvn::reader {

class DeflateZipStream : public ChunkStream {
 public:
  DeflateZipStream(std::string absoluteDir, std::size_t chunkSize, bool strict);
  ~DeflateZipStream() override;

  bool next(std::vector<std::uint8_t>& block) override;

 private:
  struct Written {
    std::string name;
    bool isDir = false;
    DosDateTime dos;
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
  };
  enum class Phase { Scan, Entry, Compress, Central, End, Done };

  void step();
  void startEntry();
  void startCompression(const ScanEntry& entry);
  void compressStep();
  void endEntry();
  void appendCentral();
  void appendEnd();
  bool takeBlock(std::vector<std::uint8_t>& block);

  std::string dir_;
  std::size_t chunkSize_;
  bool strict_;
  std::shared_ptr<spdlog::logger> logger_;
  Phase phase_ = Phase::Scan;
  std::vector<ScanEntry> scan_;
  std::size_t entry_ = 0;
  std::vector<Written> written_;
  std::uint64_t offset_ = 0;  // archive bytes produced so far
  std::uint64_t centralStart_ = 0;
  // Bytes produced but not yet handed out; at most one block plus one header.
  std::vector<std::uint8_t> out_;
  // The file being compressed.
  util::UniqueFd file_;
  std::vector<std::uint8_t> input_;
  bool inputEnded_ = false;
  std::unique_ptr<z_stream, void (*)(z_stream*)> zstream_;
  std::uint32_t crc_ = 0;
};

}  // namespace qvn::reader
