/*
 * Lays out a stored ZIP as a gapless run of segments and finds the one that holds a given byte.
 * build walks the scan once for headers, data and descriptors, then walks the entries for the
 * central directory, and last adds the end records, all with one running offset. locate depends on
 * that order for its binary search. The lengths planned here must equal the bytes the record
 * writers produce later, or the offsets would no longer hold.
 */
#include "bases/reader/SegmentIndex.hpp"

#include <stdexcept>

#include "bases/kernel/Logging.hpp"

namespace qvn::reader {

// Both sizes are data_length because stored data is not compressed. The CRC is a parameter so that
// a local header can be made before it is known.
ZipEntryFields IndexedEntry::fields(std::uint32_t crcValue) const {
  ZipEntryFields f;
  f.name = arcname_bytes();
  f.isDir = isDir;
  f.method = ZIP_METHOD_STORE;
  f.dos = dos;
  f.crc = crcValue;
  f.compressedSize = data_length;
  f.uncompressedSize = data_length;
  f.localHeaderOffset = lfh_offset;
  return f;
}

std::shared_ptr<SegmentIndex> SegmentIndex::build(std::vector<ScanEntry> scan) {
  auto index = std::make_shared<SegmentIndex>();
  auto& segments = index->segments;
  auto& entries = index->entries;
  entries.reserve(scan.size());
  // At most four segments per entry (header, data, descriptor, central record) plus three end
  // records.
  segments.reserve(scan.size() * 4 + 3);
  std::uint64_t offset = 0;
  bool anyLargeFile = false;
  for (std::size_t i = 0; i < scan.size(); ++i) {
    IndexedEntry entry;
    static_cast<ScanEntry&>(entry) = std::move(scan[i]);
    entry.index = i;
    entry.dos = dosDateTime(entry.mtime);
    const std::uint64_t fileSize = entry.isDir ? 0 : entry.size;
    entry.lfh_offset = offset;
    entry.lfh_length = localHeaderLength(entry.arcname_bytes());
    segments.push_back({SegmentType::LFH, offset, entry.lfh_length, i});
    offset += entry.lfh_length;
    entry.data_length = fileSize;
    if (!entry.isDir) {
      entry.data_offset = offset;
      // An empty file gets a descriptor but no data segment, since a zero-length range could hold
      // no offset.
      if (fileSize > 0) segments.push_back({SegmentType::FILE_DATA, offset, fileSize, i});
      offset += fileSize;
      entry.needs_zip64_descriptor = fileSize >= ZIP_LIMIT;
      anyLargeFile = anyLargeFile || entry.needs_zip64_descriptor;
      entry.descriptor_offset = offset;
      entry.descriptor_length = entry.needs_zip64_descriptor ? ZIP64_DESCRIPTOR_LENGTH : ZIP_DESCRIPTOR_LENGTH;
      segments.push_back({SegmentType::DESCRIPTOR, offset, entry.descriptor_length, i});
      offset += entry.descriptor_length;
    }
    entries.push_back(std::move(entry));
  }
  index->centralDirStart = offset;
  // Central records come after all file data, so their offsets are known only once the first loop
  // has ended.
  for (auto& entry : entries) {
    entry.central_dir_offset = offset;
    entry.central_dir_length =
        centralHeaderLength(entry.arcname_bytes(), entry.data_length, entry.data_length, entry.lfh_offset);
    segments.push_back({SegmentType::CENTRAL_DIR, offset, entry.central_dir_length, entry.index});
    offset += entry.central_dir_length;
  }
  index->centralDirSize = offset - index->centralDirStart;
  // Counts or offsets too large for the classic end record need the ZIP64 pair. One large file is
  // enough to add it too.
  const bool zip64End = entries.size() > ZIP_COUNT_LIMIT || index->centralDirSize >= ZIP_LIMIT ||
                        index->centralDirStart >= ZIP_LIMIT || offset >= ZIP_LIMIT || anyLargeFile;
  if (zip64End) {
    segments.push_back({SegmentType::ZIP64_EOCD, offset, ZIP64_END_LENGTH, std::nullopt});
    offset += ZIP64_END_LENGTH;
    segments.push_back({SegmentType::ZIP64_LOCATOR, offset, ZIP64_LOCATOR_LENGTH, std::nullopt});
    offset += ZIP64_LOCATOR_LENGTH;
  }
  segments.push_back({SegmentType::EOCD, offset, ZIP_END_LENGTH, std::nullopt});
  offset += ZIP_END_LENGTH;
  index->totalSize = offset;
  kernel::getLogger("reader")->debug("SegmentIndex built: totalSize={}, entries={}, segments={}", index->totalSize,
                                     entries.size(), segments.size());
  return index;
}

Location SegmentIndex::locate(std::int64_t offset) const {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= totalSize)
    throw std::out_of_range("Offset " + std::to_string(offset) + " out of range [0, " + std::to_string(totalSize) +
                            ")");
  const auto target = static_cast<std::uint64_t>(offset);
  std::size_t low = 0, high = segments.size();  // half-open [low, high)
  // Take one 100-byte file "a.txt": header [0,35), data [35,135), descriptor [135,151), central
  // record [151,202), end [202,224). For offset 40, mid 2 starts at 135, so high becomes 2; mid 1
  // then matches with offset_in_segment 5.
  while (low < high) {
    std::size_t mid = low + (high - low) / 2;
    const Segment& segment = segments[mid];
    if (target < segment.offset) {
      high = mid;
    } else if (target >= segment.offset + segment.length) {
      low = mid + 1;
    } else {
      Location location;
      location.segment = &segment;
      location.entry = segment.entry_index ? &entries[*segment.entry_index] : nullptr;
      location.offset_in_segment = target - segment.offset;
      location.segment_index = mid;
      return location;
    }
  }
  throw std::out_of_range("No segment found for offset " + std::to_string(offset));
}

}  // namespace qvn::reader
