#pragma once
// The byte layout of every ZIP record the folder archive uses, little-endian throughout.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qvn::reader {

// The 32-bit field limit: values at or above it move to ZIP64 structures.
inline constexpr std::uint64_t ZIP_LIMIT = 0xFFFFFFFFull;
// The 16-bit entry-count limit of the end record.
inline constexpr std::uint64_t ZIP_COUNT_LIMIT = 65535;

inline constexpr std::uint16_t ZIP_METHOD_STORE = 0;
inline constexpr std::uint16_t ZIP_METHOD_DEFLATE = 8;

inline constexpr std::size_t ZIP_LOCAL_HEADER_FIXED = 30;
inline constexpr std::size_t ZIP_CENTRAL_HEADER_FIXED = 46;
inline constexpr std::size_t ZIP_DESCRIPTOR_LENGTH = 16;
inline constexpr std::size_t ZIP64_DESCRIPTOR_LENGTH = 24;
inline constexpr std::size_t ZIP64_END_LENGTH = 56;
inline constexpr std::size_t ZIP64_LOCATOR_LENGTH = 20;
inline constexpr std::size_t ZIP_END_LENGTH = 22;

struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 33;  // 1980-01-01
};

// Local calendar time of mtime, the year clamped to 1980..2107; absent or not above 0 gives 1980-01-01 00:00.
DosDateTime dosDateTime(std::optional<double> mtime);

// What one entry's headers say about it.
struct ZipEntryFields {
  std::string_view name;  // bytes written as the name
  bool isDir = false;
  std::uint16_t method = ZIP_METHOD_STORE;
  DosDateTime dos;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
};

// sizeForVersion is the size tested by the version rule (the file size in store mode, 0 in deflate mode).
// 30 + n + the Unicode path extra field.
std::size_t localHeaderLength(std::string_view name);
// 46 + n + the ZIP64 extra field + the Unicode path extra field.
std::size_t centralHeaderLength(std::string_view name, std::uint64_t compressedSize, std::uint64_t uncompressedSize,
                                std::uint64_t offset);
void appendLocalHeader(std::vector<std::uint8_t>& out, const ZipEntryFields& entry, std::uint64_t sizeForVersion);
void appendDataDescriptor(std::vector<std::uint8_t>& out, std::uint32_t crc, std::uint64_t compressedSize,
                          std::uint64_t uncompressedSize, bool zip64);
// Length of the Unicode path extra field (0x7075) written for names with non-ASCII bytes, else 0.
// Info-ZIP's unzip ignores the UTF-8 flag of archives whose "made by" host is DOS but honours this field.
std::size_t unicodePathExtraLength(std::string_view name);
// Length of the ZIP64 extra field of a central header: 0, or 4 plus 8 per field at or above the limit.
std::size_t zip64ExtraLength(std::uint64_t compressedSize, std::uint64_t uncompressedSize, std::uint64_t offset);
void appendCentralHeader(std::vector<std::uint8_t>& out, const ZipEntryFields& entry);
void appendZip64End(std::vector<std::uint8_t>& out, std::uint64_t entries, std::uint64_t centralDirSize,
                    std::uint64_t centralDirOffset);
void appendZip64Locator(std::vector<std::uint8_t>& out, std::uint64_t zip64EndOffset);
void appendEnd(std::vector<std::uint8_t>& out, std::uint64_t entries, std::uint64_t centralDirSize,
               std::uint64_t centralDirOffset);

}  // namespace qvn::reader
