#pragma once
// Named secrets as files of one directory (NAME.key, mode 0600): the SQLite store keeps the keys
// where a single-machine service always had them.
#include <optional>
#include <string>

namespace qvn::service {

class SecretFiles {
 public:
  explicit SecretFiles(std::string dir) : dir_(std::move(dir)) {}

  std::optional<std::string> find(const std::string& name) const;
  // The stored secret; candidate is stored first when there is none (create-once, also across processes).
  std::string ensure(const std::string& name, const std::string& candidate) const;
  void replace(const std::string& name, const std::string& value) const;

 private:
  std::string path(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  std::string dir_;
};

// Writes text to path with mode 0600 through a temporary file and a rename.
void writePrivateFile(const std::string& path, const std::string& text);

}  // namespace qvn::service
