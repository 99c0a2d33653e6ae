/*
 * Chooses the reader for a path: directories become ZIP archives, and everything else, including a
 * path that stat cannot reach, goes to the file reader.
 */
#include "bases/reader/SourceReader.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "bases/kernel/Settings.hpp"
#include "bases/reader/FileSourceReader.hpp"
#include "bases/reader/ZipDirSourceReader.hpp"

namespace qvn::reader {

std::unique_ptr<SourceReader> build(const std::string& path, const std::optional<std::string>& compression) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // An explicit argument wins over the setting, and store applies when neither is given.
    std::string mode = "store";
    if (compression) {
      mode = *compression;
    } else if (auto fromEnv = kernel::readerFolderCompressionSetting()) {
      mode = std::move(*fromEnv);
    }
    return std::make_unique<ZipDirSourceReader>(path, mode);
  }
  return std::make_unique<FileSourceReader>(path);
}

}  // namespace qvn::reader
