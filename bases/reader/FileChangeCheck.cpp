/*
 * Examines a scanned file again and describes the first difference found: not reachable, another
 * size, or another modification time. checkFileUnchanged skips directories and turns that
 * description into an exception or a warning.
 */
#include "bases/reader/FileChangeCheck.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "bases/reader/FolderChangedException.hpp"
#include "bases/reader/MetadataHash.hpp"

namespace qvn::reader {

namespace {

std::optional<std::string> findChange(const ScanEntry& entry) {
  struct stat st {};
  if (::stat(entry.path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "File disappeared during transfer: " + entry.path;
    return "Cannot access file during transfer: " + entry.path + ": " + std::strerror(errno);
  }
  const auto current = static_cast<std::uint64_t>(st.st_size);
  // A member the scan could not examine has size 0, so it is reported here if it is now reachable
  // and has data.
  if (current != entry.size)
    return "File size changed during transfer: " + entry.path + " (expected " + std::to_string(entry.size) + ", got " +
           std::to_string(current) + ")";
  // Exact comparison of doubles works because the scan used the same mtimeSeconds conversion.
  // Without a scanned time, only the size counts.
  if (entry.mtime && mtimeSeconds(st) != *entry.mtime)
    return "File modified during transfer: " + entry.path + " (mtime changed)";
  return std::nullopt;
}

}  // namespace

void checkFileUnchanged(const ScanEntry& entry, bool strict, spdlog::logger& logger) {
  if (entry.isDir) return;
  auto change = findChange(entry);
  if (!change) return;
  if (strict) {
    logger.error("{}", *change);
    throw FolderChangedException(*change, entry.path);
  }
  logger.warn("{}", *change);
}

}  // namespace qvn::reader
