/*
 * Opens the output through a POSIX descriptor, so that refusing a symbolic link and opening the
 * file are one system call, then hands the descriptor to a stdio stream that its owner closes. The
 * name search is separate: it only looks at the file system and creates nothing.
 */
#include "bases/downloader/OutputFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace qvn::downloader {

namespace fs = std::filesystem;

OutputFile openOutputFile(const fs::path& path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    // Saved at once, because the calls below may overwrite errno.
    const int error = errno;
    std::error_code ignored;
    // Not every platform reports a refused link as ELOOP, so the path itself is checked too.
    if (error == ELOOP || fs::is_symlink(fs::symlink_status(path, ignored))) {
      throw OutputFileError("Refusing to write to " + path.string() +
                            ": it is a symbolic link (remove it or choose another name with -o)");
    }
    throw OutputFileError("Cannot open output file " + path.string() + ": " + std::strerror(error));
  }
  std::FILE* file = ::fdopen(fd, append ? "ab" : "wb");
  if (!file) {
    // A failed fdopen leaves the descriptor open, so it is closed here, after errno is saved.
    const int error = errno;
    ::close(fd);
    throw OutputFileError("Cannot open output file " + path.string() + ": " + std::strerror(error));
  }
  return OutputFile(file);
}

bool pathTaken(const fs::path& path) {
  std::error_code error;
  // A path that cannot be examined has type none, not not_found, and so counts as taken.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

fs::path freePathBeside(const fs::path& path) {
  if (!pathTaken(path)) return path;
  const std::string name = path.filename().string();
  std::string::size_type dot = name.rfind('.');
  // "x.tar.gz" → "x (1).tar.gz"
  if (dot != std::string::npos && dot > 0) {
    // In "x.tar.gz" dot is 5 and inner is 1; the 4 characters between them are ".tar", so the
    // extension starts at 1.
    const auto inner = name.rfind('.', dot - 1);
    if (inner != std::string::npos && inner > 0 && name.compare(inner, dot - inner, ".tar") == 0) dot = inner;
  }
  // A lone leading dot starts no extension: ".bashrc" becomes ".bashrc (1)".
  if (dot == 0) dot = std::string::npos;
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (unsigned n = 1;; ++n) {
    fs::path candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!pathTaken(candidate)) return candidate;
  }
}

}  // namespace qvn::downloader
