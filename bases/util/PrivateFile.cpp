#include "bases/util/PrivateFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "bases/util/UniqueFd.hpp"

namespace qvn::util {

namespace fs = std::filesystem;

namespace {

void writeOwnerOnly(const fs::path& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  // A twin left by an earlier run keeps its mode through O_TRUNC.
  if (::fchmod(fd.get(), 0600) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot protect " + path.string());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void replacePrivateFile(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  try {
    writeOwnerOnly(temporary, text);
    fs::rename(temporary, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace qvn::util
