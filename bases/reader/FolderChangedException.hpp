#pragma once
// Raised when a shared folder no longer matches the scan its archive was planned from.
#include <optional>
#include <stdexcept>
#include <string>

namespace qvn::reader {

class FolderChangedException : public std::runtime_error {
 public:
  explicit FolderChangedException(const std::string& message, std::optional<std::string> filePath = std::nullopt)
      : std::runtime_error(message), filePath_(std::move(filePath)) {}

  // The file concerned; absent when no single file is named.
  const std::optional<std::string>& filePath() const { return filePath_; }

 private:
  std::optional<std::string> filePath_;
};

}  // namespace qvn::reader
