/*
 * Keeps two key pairs as files that hold just the private half, and derives the public half on
 * loading. The endorsement pair is read once at construction, while the server pair is reloaded
 * when its file has changed, so a rotation needs no restart. Rotation and reload meet only through
 * the file, which is replaced by a rename so that a reader finds either the old key or the new
 * one.
 */
#include "tools/service/KeyRing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bases/crypto/CryptoInterface.hpp"

namespace qvn::service {

namespace {

const char* ENDORSEMENT_FILE = "/endorsement.key";
const char* SERVER_FILE = "/server.key";

std::string readTrimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A new key is read back from its file, so a fresh and an existing key take the same path.
KeyPair loadOrCreate(const std::string& path) {
  crypto::CryptoInterface crypto;
  if (!exists(path)) {
    auto pair = crypto.generateKeyPair();
    writePrivateFile(path, pair.privateKey + "\n");
  }
  KeyPair pair;
  pair.privateKey = readTrimmed(path);
  pair.publicKey = crypto.derivePublicKeyFromPrivate(pair.privateKey);
  return pair;
}

// A rename brings in another inode; the modification time also catches a file rewritten in place.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// The temporary file lies beside the target, so the rename stays within one file system and
// replaces it atomically. Syncing first keeps the name from pointing at data not yet on disk.
void writePrivateFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot write " + temporary + ": " + std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when the write
  // failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
  }
}

KeyRing::KeyRing(std::string dataDir) : dataDir_(std::move(dataDir)) {
  endorsement_ = loadOrCreate(dataDir_ + ENDORSEMENT_FILE);
  server_ = loadOrCreate(dataDir_ + SERVER_FILE);
  ::stat((dataDir_ + SERVER_FILE).c_str(), &serverStat_);
  std::string pub = dataDir_ + "/endorsement.pub";
  std::ofstream out(pub, std::ios::trunc);
  out << endorsement_.publicKey << "\n";
  if (!out.flush()) throw std::runtime_error("Cannot write " + pub);
  ::chmod(pub.c_str(), 0644);
}

// Returns a copy made under the lock, so a later reload cannot change it in the caller's hands. If
// stat fails, the last loaded pair stays in use.
KeyPair KeyRing::server() {
  std::lock_guard lock(mutex_);
  struct stat now {};
  std::string path = dataDir_ + SERVER_FILE;
  if (::stat(path.c_str(), &now) == 0 && !sameFile(now, serverStat_)) {
    server_.privateKey = readTrimmed(path);
    server_.publicKey = crypto::CryptoInterface().derivePublicKeyFromPrivate(server_.privateKey);
    // This stat was taken before the read, so a rotation in between shows up as a difference on
    // the next call.
    serverStat_ = now;
  }
  return server_;
}

std::string KeyRing::rotateServerKey(const std::string& dataDir) {
  auto pair = crypto::CryptoInterface().generateKeyPair();
  writePrivateFile(dataDir + SERVER_FILE, pair.privateKey + "\n");
  return pair.publicKey;
}

}  // namespace qvn::service
