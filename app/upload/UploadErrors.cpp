/*
 * Builds the message texts of the upload errors that need more than a fixed sentence. Each
 * constructor formats its text for the base class; the pause and mismatch errors also keep the
 * parts, so a handler can word its own message from them.
 */
#include "app/upload/UploadErrors.hpp"

#include <cstdio>
#include <filesystem>

namespace qvn {
namespace {

std::string pausedText(double percentage, long completed, long total) {
  char text[128];
  // snprintf stops at the buffer's size, and one decimal is kept: 33.333 prints as 33.3%.
  std::snprintf(text, sizeof(text), "Upload paused at %.1f%% (%ld/%ld chunks completed)", percentage, completed, total);
  return text;
}

// Keeps just the last path component, so "/a/b/c.txt" gives "c.txt"; an absent or empty path gives
// the word "file".
std::string resumeTarget(const std::optional<std::string>& filePath) {
  if (!filePath || filePath->empty()) return "file";
  return std::filesystem::path(*filePath).filename().string();
}

}  // namespace

PauseUploadError::PauseUploadError(double percentage, long completedChunks, long totalChunks)
    : UploadOperationalException(pausedText(percentage, completedChunks, totalChunks)),
      percentage_(percentage),
      completedChunks_(completedChunks),
      totalChunks_(totalChunks) {}

ResumeValidationError::ResumeValidationError(const std::string& reason, const std::optional<std::string>& filePath,
                                             std::optional<std::string> action)
    : UploadOperationalException("Cannot resume upload for " + resumeTarget(filePath) + ": " + reason,
                                 std::move(action)) {}

// The base class is initialized before the members, so the message is built from the strings
// before they are moved away.
UploadParameterMismatchError::UploadParameterMismatchError(std::string parameter, std::string originalValue,
                                                           std::string requestedValue)
    : UploadOperationalException("Resume parameter mismatch: " + parameter + " was '" + originalValue + "' but '" +
                                 requestedValue + "' was requested"),
      parameter_(std::move(parameter)),
      originalValue_(std::move(originalValue)),
      requestedValue_(std::move(requestedValue)) {}

}  // namespace qvn
