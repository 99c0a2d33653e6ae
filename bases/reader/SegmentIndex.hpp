#pragma once
// The store-mode archive as consecutive byte ranges, planned from a scan without reading any file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/reader/FolderScan.hpp"
#include "bases/reader/ZipRecords.hpp"

namespace qvn::reader {

enum class SegmentType { LFH, FILE_DATA, DESCRIPTOR, CENTRAL_DIR, ZIP64_EOCD, ZIP64_LOCATOR, EOCD };

struct Segment {
  SegmentType type;
  std::uint64_t offset;
  std::uint64_t length;
  std::optional<std::size_t> entry_index;  // absent for the three end records
};

// A CRC shared by every reader of a cached index; concurrent stores of the same value are safe.
class CrcSlot {
 public:
  CrcSlot() = default;
  CrcSlot(const CrcSlot& other) : value_(other.value_.load(std::memory_order_acquire)) {}
  CrcSlot& operator=(const CrcSlot& other) {
    value_.store(other.value_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }
  std::optional<std::uint32_t> get() const {
    std::int64_t v = value_.load(std::memory_order_acquire);
    return v < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
  }
  void set(std::uint32_t crc) const { value_.store(crc, std::memory_order_release); }

 private:
  mutable std::atomic<std::int64_t> value_{-1};
};

struct IndexedEntry : ScanEntry {
  std::size_t index = 0;
  std::uint64_t lfh_offset = 0;
  std::uint64_t lfh_length = 0;
  std::optional<std::uint64_t> data_offset;  // absent for directories
  std::uint64_t data_length = 0;
  std::optional<std::uint64_t> descriptor_offset;  // absent for directories
  std::uint64_t descriptor_length = 0;
  bool needs_zip64_descriptor = false;
  std::uint64_t central_dir_offset = 0;
  std::uint64_t central_dir_length = 0;
  DosDateTime dos;
  CrcSlot crc;  // filled once computed

  // The name's UTF-8 bytes, as written into the headers.
  const std::string& arcname_bytes() const { return arcname; }
  ZipEntryFields fields(std::uint32_t crcValue) const;
};

struct Location {
  const Segment* segment = nullptr;
  const IndexedEntry* entry = nullptr;  // absent for the end records
  std::uint64_t offset_in_segment = 0;
  std::size_t segment_index = 0;
};

class SegmentIndex {
 public:
  static std::shared_ptr<SegmentIndex> build(std::vector<ScanEntry> scan);

  // Binary search; throws std::out_of_range "Offset <offset> out of range [0, <totalSize>)".
  Location locate(std::int64_t offset) const;

  std::vector<Segment> segments;
  std::vector<IndexedEntry> entries;
  std::uint64_t totalSize = 0;
  std::uint64_t centralDirStart = 0;
  std::uint64_t centralDirSize = 0;
};

}  // namespace qvn::reader
