#pragma once
// Where per-user files live: an override directory, the home directory, the platform directory or the
// working directory.
#include <filesystem>
#include <optional>
#include <string>

#include "bases/util/Singleton.hpp"

namespace qvn::kernel {

class StorageLocator : public util::Singleton<StorageLocator> {
 public:
  // A preferred place.
  enum class Location { CURRENT, HOME, PLATFORM };

  // "current", "home" or "platform".
  static std::string toString(Location location);

  // A directory that exists and is writable: the override alone when set, otherwise the candidates in the
  // preference's order; the absolute working directory when none works.
  std::filesystem::path ensureStorageDir(std::optional<Location> preferred = std::nullopt) const;
  // The path of a file for reading (it may not exist): override, then working, home, platform directories.
  std::filesystem::path findStorage(const std::string& fileName,
                                    std::optional<Location> preferred = std::nullopt) const;
  // findStorage for configuration and state files.
  std::filesystem::path findConfig(const std::string& fileName,
                                   std::optional<Location> preferred = std::nullopt) const {
    return findStorage(fileName, preferred);
  }

  // The hidden ".quorvane" directory in the user's home.
  const std::filesystem::path& homeDir() const { return homeDir_; }
  // The platform's configuration directory for the program.
  const std::filesystem::path& platformDir() const { return platformDir_; }
  // QVN_STORAGE_LOCATION when it named an existing directory at creation.
  const std::optional<std::filesystem::path>& overrideDir() const { return overrideDir_; }

  // The user's home directory (HOME, else the password database, else the working directory).
  static std::filesystem::path userHome();

 private:
  friend class util::Singleton<StorageLocator>;
  StorageLocator();

  std::filesystem::path homeDir_;
  std::filesystem::path platformDir_;
  std::optional<std::filesystem::path> overrideDir_;
};

}  // namespace qvn::kernel
