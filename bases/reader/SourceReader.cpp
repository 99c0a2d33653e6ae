#include "bases/reader/SourceReader.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "bases/reader/FileSourceReader.hpp"

namespace qvn {

std::unique_ptr<SourceReader> build(const std::string& path, const std::optional<std::string>& compression) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    (void)compression;
    throw std::runtime_error("Folder sharing is not available yet");
  }
  return std::make_unique<FileSourceReader>(path);
}

}  // namespace qvn
