#pragma once
// The store-mode archive from any offset: headers generated from the index, file data read straight
// into the output block.
#include <memory>

#include <spdlog/spdlog.h>

#include "bases/reader/SegmentIndex.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/util/UniqueFd.hpp"

namespace qvn::reader {

class StoreZipStream : public ChunkStream {
 public:
  StoreZipStream(std::shared_ptr<const SegmentIndex> index, std::size_t chunkSize, std::uint64_t start, bool strict);
  ~StoreZipStream() override;

  bool next(std::vector<std::uint8_t>& block) override;

 private:
  void fillHeader(const Segment& segment, std::uint8_t* out, std::size_t length);
  void fillData(const IndexedEntry& entry, std::uint8_t* out, std::size_t length);
  void openData(const IndexedEntry& entry);
  void onReadFailure(const IndexedEntry& entry, const std::string& error);
  std::uint32_t entryCrc(const IndexedEntry& entry);
  void finish();

  std::shared_ptr<const SegmentIndex> index_;
  std::size_t chunkSize_;
  bool strict_;
  std::shared_ptr<spdlog::logger> logger_;
  std::size_t segment_ = 0;  // current segment
  std::uint64_t skip_ = 0;   // bytes of it already produced (or skipped at the start)
  bool done_ = false;
  // The current file data segment.
  util::UniqueFd file_;
  bool dataOpened_ = false;
  bool zeroFill_ = false;
  // The current header segment, generated whole.
  std::vector<std::uint8_t> header_;
  std::size_t headerSegment_ = SIZE_MAX;
};

// CRC-32 of a whole file in reads of 1 MiB; throws std::system_error on a read failure.
std::uint32_t fileCrc32(const std::string& path);

}  // namespace qvn::reader
