/*
 * Stores secrets as small private files that appear under their name complete or not at all. Both
 * ways of storing go through writeTemporary, which fills and syncs a sibling file; ensure then
 * links it to a name that must still be free, while replace renames it over whatever is there.
 */
#include "tools/service/SecretFiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/service/FileText.hpp"

namespace qvn::service {

namespace {

std::string writeTemporary(const std::string& path, const std::string& text) {
  // A name of its own (mkstemp, mode 0600) for each writer, also for threads of one process.
  std::string temporary = path + ".tmp.XXXXXX";
  // The temporary lies beside its target because link and rename work only within one file system.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Cannot write " + temporary + ": " + std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    int saved = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(saved));
  }
  return temporary;
}

}  // namespace

void writePrivateFile(const std::string& path, const std::string& text) {
  std::string temporary = writeTemporary(path, text);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(saved));
  }
}

std::optional<std::string> SecretFiles::find(const std::string& name) const {
  auto text = readKeyText(path(name));
  // Depends on the errno readKeyText leaves behind: a file that exists but cannot be read raises
  // instead of passing for absent.
  if (!text && errno != ENOENT) throw std::runtime_error("Cannot read " + path(name));
  return text;
}

std::string SecretFiles::ensure(const std::string& name, const std::string& candidate) const {
  if (auto stored = find(name)) return *stored;
  // link() refuses an existing target, so of two processes creating it at once the first one wins.
  std::string temporary = writeTemporary(path(name), candidate + "\n");
  int rc = ::link(temporary.c_str(), path(name).c_str());
  int saved = errno;
  ::unlink(temporary.c_str());
  if (rc != 0 && saved != EEXIST) throw std::runtime_error("Cannot write " + path(name) + ": " + std::strerror(saved));
  // Read back instead of returning candidate: when another process linked first, its secret is the
  // one both must use.
  auto stored = find(name);
  if (!stored) throw std::runtime_error("Cannot read " + path(name));
  return *stored;
}

void SecretFiles::replace(const std::string& name, const std::string& value) const {
  writePrivateFile(path(name), value + "\n");
}

}  // namespace qvn::service
