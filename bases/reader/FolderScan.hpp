#pragma once
// Walks a shared folder into the ordered list of archive entries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::reader {

struct ScanEntry {
  std::string path;     // full path on disk
  std::string arcname;  // name inside the archive, valid UTF-8; directories end with "/"
  bool isDir = false;
  std::uint64_t size = 0;       // 0 for directories and members that cannot be examined
  std::optional<double> mtime;  // seconds since the epoch; absent when unreadable
};

// Top-down, depth first: per directory its subdirectories, then its other members, in listing order;
// then each subdirectory in turn. Links are followed for members but never entered as directories.
std::vector<ScanEntry> scanFolder(const std::string& absoluteDir);

// The name the folder's own entries start with: its base name, "." for the file-system root.
std::string archiveRootName(const std::string& absoluteDir);

// One on-disk name component as written into an archive name. Bytes that are not part of well-formed
// UTF-8, and the backslash (which extractors read as a separator), become "%" and two uppercase hex digits.
std::string archiveNameComponent(std::string_view diskName);

}  // namespace qvn::reader
