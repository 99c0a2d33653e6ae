#pragma once
// Opening the file a download writes, and choosing a free name beside a taken one.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace qvn::downloader {

struct OutputFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OutputFile = std::unique_ptr<std::FILE, OutputFileCloser>;

// The output cannot be opened; what() says why (a symbolic link in the way, permissions, ...).
class OutputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens path for writing, appending or from empty, created when missing. A symbolic link at path is
// never followed: a link planted under the download's name could send the bytes anywhere.
OutputFile openOutputFile(const std::filesystem::path& path, bool append);

// True when something (a file, a directory, a link, even a dangling one) has that name.
bool pathTaken(const std::filesystem::path& path);

// path when it is free, else the first free "stem (n).ext" beside it (n = 1, 2, ...), keeping a
// double extension such as ".tar.gz" together.
std::filesystem::path freePathBeside(const std::filesystem::path& path);

}  // namespace qvn::downloader
