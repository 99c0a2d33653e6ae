/*
 * Works out where the program's files live and picks a directory for writing or an existing file
 * for reading. The home, platform and override directories are fixed at construction, while the
 * working directory is looked up on each call. Writing probes candidates in order until one
 * accepts a file; reading only tests for existence and creates nothing.
 */
#include "bases/kernel/StorageLocator.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <vector>

#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"

namespace qvn::kernel {

namespace fs = std::filesystem;

namespace {

fs::path workingDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

fs::path platformDirFor(const fs::path& home) {
#if defined(_WIN32)
  const auto appData = appDataSetting();
  return (appData && !appData->empty() ? fs::path(*appData) : home) / APP_NAME;
#elif defined(__APPLE__)
  return home / "Library" / "Application Support" / APP_NAME;
#else
  return home / ".config" / APP_NAME;
#endif
}

// Creates the directory and proves it writable with a probe file that is removed in every case.
void probeWritable(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path probe = dir / ".write_test";
  // Declared before the stream, so it is destroyed after it: the file is closed first and then
  // removed, also when the throw below leaves the function.
  struct Remover {
    fs::path path;
    ~Remover() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remover{probe};
  std::ofstream out(probe, std::ios::binary | std::ios::trunc);
  out << "test";
  // Pushes the buffered bytes out now, so that a full disk, say, shows up in the check below and
  // not unnoticed at close.
  out.flush();
  // errno may be 0 after a failed stream operation; EACCES then stands in, as code 0 would read as
  // success.
  if (!out) throw std::system_error(errno ? errno : EACCES, std::generic_category(), "cannot write " + probe.string());
}

bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::string StorageLocator::toString(Location location) {
  switch (location) {
    case Location::CURRENT:
      return "current";
    case Location::HOME:
      return "home";
    case Location::PLATFORM:
      return "platform";
  }
  return "home";
}

fs::path StorageLocator::userHome() {
  // An unset or empty HOME falls through to the user database, then to the working directory.
  if (const auto home = homeSetting(); home && !home->empty()) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return workingDir();
}

StorageLocator::StorageLocator() {
  const fs::path home = userHome();
  homeDir_ = home / (std::string(".") + APP_NAME);
  platformDir_ = platformDirFor(home);
  if (const auto override = storageLocationSetting(); override && !override->empty()) {
    std::error_code ec;
    // Only an existing directory is accepted. Any other value leaves overrideDir_ empty, and the
    // usual directories apply.
    if (fs::is_directory(*override, ec)) overrideDir_ = fs::path(*override);
  }
}

fs::path StorageLocator::ensureStorageDir(std::optional<Location> preferred) const {
  std::vector<fs::path> candidates;
  if (overrideDir_) {
    getLogger("StorageLocator")->info("Using QVN_STORAGE_LOCATION environment override: {}", overrideDir_->string());
    candidates = {*overrideDir_};
  } else if (preferred == Location::PLATFORM) {
    candidates = {platformDir_, homeDir_, workingDir()};
  } else if (preferred == Location::CURRENT) {
    candidates = {workingDir(), homeDir_, platformDir_};
  } else {
    // Reached for HOME and for no preference alike.
    candidates = {homeDir_, platformDir_, workingDir()};
  }
  for (const auto& dir : candidates) {
    try {
      probeWritable(dir);
      return dir;
    } catch (const std::exception& e) {
      getLogger("StorageLocator")->warn("Unable to use {} as storage directory => {}.", dir.string(), e.what());
    }
  }
  // Last resort when every candidate failed, with an override too; this path is returned without a
  // successful probe.
  return fs::absolute(workingDir());
}

fs::path StorageLocator::findStorage(const std::string& fileName, std::optional<Location> preferred) const {
  if (overrideDir_ && pathExists(*overrideDir_ / fileName)) return *overrideDir_ / fileName;
  const fs::path current = workingDir() / fileName;
  const fs::path home = homeDir_ / fileName;
  const fs::path platform = platformDir_ / fileName;
  if (preferred) {
    // A preference only moves one place to the front: with PLATFORM wanted but absent there, the
    // loop below still tries current, then home.
    const fs::path& wanted = *preferred == Location::CURRENT ? current : *preferred == Location::HOME ? home : platform;
    if (pathExists(wanted)) return wanted;
  }
  for (const auto* candidate : {&current, &home, &platform})
    if (pathExists(*candidate)) return *candidate;
  // Nothing exists, so this is where the file would belong: the override directory if set, else
  // home, whatever was preferred. Callers must not take a returned path as proof that the file
  // exists.
  return overrideDir_ ? *overrideDir_ / fileName : home;
}

}  // namespace qvn::kernel
