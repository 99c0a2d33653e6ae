/*
 * Writes the ZIP records byte by byte in little-endian order and computes their lengths
 * beforehand. The length functions let an archive be planned before any record exists, so each
 * must agree with its append function: a field added to one has to be added to the other. Values
 * too large for a classic field are written as a limit marker, with the real value in a ZIP64
 * field. Names with non-ASCII bytes also get a Unicode path extra field, in both the local and the
 * central header.
 */
#include "bases/reader/ZipRecords.hpp"

#include <zlib.h>

#include <cmath>
#include <ctime>

namespace qvn::reader {

namespace {

// Low byte first: 0x1234 is written as 34 12. Higher bits are dropped, so the caller has to keep
// the value in range.
void put16(std::vector<std::uint8_t>& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putName(std::vector<std::uint8_t>& out, std::string_view name) { out.insert(out.end(), name.begin(), name.end()); }

// A value at or above the limit becomes the limit itself, which tells a ZIP reader to look in the
// ZIP64 record or extra field.
std::uint64_t clamp32(std::uint64_t value) { return value >= ZIP_LIMIT ? ZIP_LIMIT : value; }

// Bit 11 marks the name as UTF-8. Bit 3 announces a data descriptor, which directories do not
// have.
std::uint16_t flagsOf(const ZipEntryFields& entry) { return entry.isDir ? 0x0800 : 0x0808; }

bool needsZip64(const ZipEntryFields& entry) {
  return entry.compressedSize >= ZIP_LIMIT || entry.uncompressedSize >= ZIP_LIMIT ||
         entry.localHeaderOffset >= ZIP_LIMIT;
}

void putUnicodePath(std::vector<std::uint8_t>& out, std::string_view name) {
  if (unicodePathExtraLength(name) == 0) return;
  put16(out, 0x7075);
  // Counts what follows the two 16-bit fields: one version byte, four CRC bytes and the name. A
  // 6-byte name gives 11 here and 15 for the whole field, the same as unicodePathExtraLength.
  put16(out, 5 + name.size());
  out.push_back(1);                                                                    // version
  put32(out, ::crc32_z(0, reinterpret_cast<const Bytef*>(name.data()), name.size()));  // of the header's name
  putName(out, name);
}

}  // namespace

// A single byte of 0x80 or above is enough to need the field; a pure ASCII name returns 0 and gets
// none.
std::size_t unicodePathExtraLength(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return 9 + name.size();
  return 0;
}

std::size_t localHeaderLength(std::string_view name) {
  return ZIP_LOCAL_HEADER_FIXED + name.size() + unicodePathExtraLength(name);
}

std::size_t centralHeaderLength(std::string_view name, std::uint64_t compressedSize, std::uint64_t uncompressedSize,
                                std::uint64_t offset) {
  return ZIP_CENTRAL_HEADER_FIXED + name.size() + zip64ExtraLength(compressedSize, uncompressedSize, offset) +
         unicodePathExtraLength(name);
}

DosDateTime dosDateTime(std::optional<double> mtime) {
  DosDateTime result;
  // Written as a negated comparison so that NaN is caught along with zero and negative times.
  if (!mtime || !(*mtime > 0)) return result;
  double whole = std::floor(*mtime);
  // Keeps the conversion to an integer in range, and also stops infinity.
  if (whole > static_cast<double>(INT64_MAX / 2)) return result;
  std::time_t seconds = static_cast<std::time_t>(whole);
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return result;
  // The year field has 7 bits counted from 1980, so 2107 is the last year that fits. Clamping
  // changes only the year, not month or day.
  int year = local.tm_year + 1900;
  if (year < 1980) year = 1980;
  if (year > 2107) year = 2107;
  // Seconds are stored halved, so an odd second is lost: 13:45:31 gives 13 * 2048 + 45 * 32 + 15 =
  // 28079. The hour is local time and so depends on the process's time zone.
  result.time = static_cast<std::uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
  result.date = static_cast<std::uint16_t>((year - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
  return result;
}

// The fixed fields take 30 bytes. sizeForVersion affects only the version number, never the
// length, since the size fields here are zero.
void appendLocalHeader(std::vector<std::uint8_t>& out, const ZipEntryFields& entry, std::uint64_t sizeForVersion) {
  put32(out, 0x04034b50);
  put16(out, sizeForVersion >= ZIP_LIMIT || entry.localHeaderOffset >= ZIP_LIMIT ? 45 : 20);
  put16(out, flagsOf(entry));
  put16(out, entry.method);
  put16(out, entry.dos.time);
  put16(out, entry.dos.date);
  put32(out, 0);  // CRC and sizes follow in the data descriptor
  put32(out, 0);
  put32(out, 0);
  put16(out, entry.name.size());
  put16(out, unicodePathExtraLength(entry.name));
  putName(out, entry.name);
  putUnicodePath(out, entry.name);
}

void appendDataDescriptor(std::vector<std::uint8_t>& out, std::uint32_t crc, std::uint64_t compressedSize,
                          std::uint64_t uncompressedSize, bool zip64) {
  put32(out, 0x08074b50);
  put32(out, crc);
  // Takes 24 bytes with 64-bit sizes and 16 otherwise, so the flag must be the one the index used
  // when it planned the length.
  if (zip64) {
    put64(out, compressedSize);
    put64(out, uncompressedSize);
  } else {
    put32(out, compressedSize);
    put32(out, uncompressedSize);
  }
}

std::size_t zip64ExtraLength(std::uint64_t compressedSize, std::uint64_t uncompressedSize, std::uint64_t offset) {
  std::size_t fields = (uncompressedSize >= ZIP_LIMIT) + (compressedSize >= ZIP_LIMIT) + (offset >= ZIP_LIMIT);
  // Four bytes of field header plus eight per oversized value: one gives 12, all three give 28,
  // none leaves the field out.
  return fields ? 4 + 8 * fields : 0;
}

void appendCentralHeader(std::vector<std::uint8_t>& out, const ZipEntryFields& entry) {
  const std::uint16_t version = needsZip64(entry) ? 45 : 20;
  const std::size_t extra = zip64ExtraLength(entry.compressedSize, entry.uncompressedSize, entry.localHeaderOffset);
  put32(out, 0x02014b50);
  put16(out, version);  // upper byte 0: DOS attributes
  put16(out, version);
  put16(out, flagsOf(entry));
  put16(out, entry.method);
  put16(out, entry.dos.time);
  put16(out, entry.dos.date);
  put32(out, entry.crc);
  put32(out, clamp32(entry.compressedSize));
  put32(out, clamp32(entry.uncompressedSize));
  put16(out, entry.name.size());
  put16(out, extra + unicodePathExtraLength(entry.name));
  put16(out, 0);  // comment
  put16(out, 0);  // disk number start
  put16(out, 0);  // internal attributes
  put32(out, entry.isDir ? 0x10 : 0x20);
  put32(out, clamp32(entry.localHeaderOffset));
  putName(out, entry.name);
  if (extra) {
    put16(out, 0x0001);
    // The size field leaves out its own 4-byte header. A large stored file at a low offset has
    // extra = 20, so 16 is written, followed by both sizes. The order of the values is fixed by
    // the format, and only those clamped above may appear.
    put16(out, extra - 4);
    if (entry.uncompressedSize >= ZIP_LIMIT) put64(out, entry.uncompressedSize);
    if (entry.compressedSize >= ZIP_LIMIT) put64(out, entry.compressedSize);
    if (entry.localHeaderOffset >= ZIP_LIMIT) put64(out, entry.localHeaderOffset);
  }
  putUnicodePath(out, entry.name);
}

void appendZip64End(std::vector<std::uint8_t>& out, std::uint64_t entries, std::uint64_t centralDirSize,
                    std::uint64_t centralDirOffset) {
  put32(out, 0x06064b50);
  // The record's size after this field: two 16-bit, two 32-bit and four 64-bit values make 4 + 8 +
  // 32 = 44.
  put64(out, 44);
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, entries);
  put64(out, entries);
  put64(out, centralDirSize);
  put64(out, centralDirOffset);
}

void appendZip64Locator(std::vector<std::uint8_t>& out, std::uint64_t zip64EndOffset) {
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, zip64EndOffset);
  // The total number of disks, which is one for an archive in a single piece.
  put32(out, 1);
}

void appendEnd(std::vector<std::uint8_t>& out, std::uint64_t entries, std::uint64_t centralDirSize,
               std::uint64_t centralDirOffset) {
  // Caps the count to fit 16 bits. SegmentIndex::build adds the ZIP64 end record whenever the
  // count exceeds this limit, so the full number is still in the archive.
  const std::uint64_t count = entries > ZIP_COUNT_LIMIT ? ZIP_COUNT_LIMIT : entries;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, clamp32(centralDirSize));
  put32(out, clamp32(centralDirOffset));
  put16(out, 0);
}

}  // namespace qvn::reader
