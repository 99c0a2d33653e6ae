/*
 * Turns a directory tree into a flat list of archive entries. scanFolder starts a Scanner with the
 * root's archive name as prefix; walk appends the entries of one directory and then calls itself
 * for the subdirectories. The list function reads a directory completely and closes it before walk
 * descends, so depth does not pile up open handles. Disk paths keep their original bytes, while
 * archive names pass through archiveNameComponent. The root gets no entry of its own, and a
 * subdirectory that cannot be listed keeps its entry but adds no members.
 */
#include "bases/reader/FolderScan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "bases/kernel/Logging.hpp"
#include "bases/reader/MetadataHash.hpp"

namespace qvn::reader {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  // These limits apply to the second byte alone, where overlong forms, surrogates and too large
  // values show up. The leads C0, C1 and F5 upwards match no branch and give 0.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not well formed; this also keeps the reads below
  // inside the text.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

void appendEscaped(std::string& out, unsigned char value) {
  static const char* HEX = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(HEX[value >> 4]);
  out.push_back(HEX[value & 0xF]);
}

// The check avoids a double slash when dir is the file-system root.
std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// st is meaningful only when examined is true, and error only when it is false. isLink is worked
// out for directories alone.
struct Member {
  std::string name;
  bool isDir = false;
  bool isLink = false;
  bool examined = false;
  struct stat st {};
  int error = 0;
};

class Scanner {
 public:
  // Keeps a reference to out, which must outlive the scanner.
  explicit Scanner(std::vector<ScanEntry>& out) : out_(out), logger_(kernel::getLogger("reader")) {}

  void walk(const std::string& dirPath, const std::string& prefix) {
    std::vector<Member> members = list(dirPath);
    // Pointers into members stay valid because the vector is not changed again, and it lives until
    // the recursion below returns.
    std::vector<const Member*> subdirs;
    for (const Member& m : members) {
      if (!m.isDir) continue;
      ScanEntry entry;
      entry.path = join(dirPath, m.name);
      entry.arcname = prefix + archiveNameComponent(m.name) + "/";
      entry.isDir = true;
      entry.mtime = mtimeSeconds(m.st);
      out_.push_back(std::move(entry));
      // A linked directory gets an entry but is not entered, so a link back to a parent cannot
      // cause endless recursion.
      if (!m.isLink) subdirs.push_back(&m);
    }
    for (const Member& m : members) {
      if (m.isDir) continue;
      ScanEntry entry;
      entry.path = join(dirPath, m.name);
      entry.arcname = prefix + archiveNameComponent(m.name);
      // A member that cannot be examined stays in the list with size 0 and no time, and the scan
      // goes on.
      if (m.examined) {
        entry.size = static_cast<std::uint64_t>(m.st.st_size);
        entry.mtime = mtimeSeconds(m.st);
      } else {
        logger_->warn("Cannot access file {}: {}", entry.path, std::strerror(m.error));
      }
      out_.push_back(std::move(entry));
    }
    for (const Member* m : subdirs) walk(join(dirPath, m->name), prefix + archiveNameComponent(m->name) + "/");
  }

 private:
  // The directory's members in listing order, each examined with links followed; empty when unlistable.
  static std::vector<Member> list(const std::string& dirPath) {
    std::vector<Member> members;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(dirPath.c_str()));
    if (!dir) return members;
    const int dirFd = ::dirfd(dir.get());
    while (dirent* item = ::readdir(dir.get())) {
      if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
      Member m;
      m.name = item->d_name;
      // Flag 0 follows links, so a link to a file reports its target's size. A dangling link fails
      // here and is treated as an unexamined non-directory.
      if (::fstatat(dirFd, item->d_name, &m.st, 0) == 0) {
        m.examined = true;
        m.isDir = S_ISDIR(m.st.st_mode);
      } else {
        m.error = errno;
      }
      if (m.isDir) {
        // st describes the link's target, so the link itself must be recognised by d_type. Some
        // file systems leave that unknown, which calls for a second look without following.
        if (item->d_type == DT_UNKNOWN) {
          struct stat own {};
          m.isLink = ::fstatat(dirFd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        } else {
          m.isLink = item->d_type == DT_LNK;
        }
      }
      members.push_back(std::move(m));
    }
    return members;
  }

  std::vector<ScanEntry>& out_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

// For example, a\b becomes a%5Cb, and well-formed UTF-8 passes unchanged.
std::string archiveNameComponent(std::string_view diskName) {
  std::string out;
  out.reserve(diskName.size());
  for (std::size_t i = 0; i < diskName.size();) {
    if (diskName[i] == '\\') {
      appendEscaped(out, '\\');
      ++i;
      continue;
    }
    std::size_t length = utf8SequenceLength(diskName, i);
    if (length == 0) {
      // Escapes one byte and tries again at the next, so the bytes E2 28 become "%E2(" and the
      // valid bracket survives.
      appendEscaped(out, static_cast<unsigned char>(diskName[i]));
      ++i;
    } else {
      out.append(diskName.substr(i, length));
      i += length;
    }
  }
  return out;
}

// A path ending in a slash has an empty file name too: "/srv/data" gives "data", but "/srv/data/"
// gives ".".
std::string archiveRootName(const std::string& absoluteDir) {
  std::string base = std::filesystem::path(absoluteDir).filename().string();
  return base.empty() ? "." : archiveNameComponent(base);
}

std::vector<ScanEntry> scanFolder(const std::string& absoluteDir) {
  auto logger = kernel::getLogger("reader");
  logger->debug("Scan directory START: {}", absoluteDir);
  std::vector<ScanEntry> entries;
  Scanner scanner(entries);
  scanner.walk(absoluteDir, archiveRootName(absoluteDir) + "/");
  logger->debug("Scan directory END: {} entries found", entries.size());
  return entries;
}

}  // namespace qvn::reader
