#pragma once
// Whether an interrupted upload of a path can be continued: read from the upload's resume state file
// (one JSON file per source path in the storage directory's "resume" folder).
#include <filesystem>
#include <optional>
#include <string>

namespace qvn::addons::gui {

struct ResumeInfo {
  int completedChunks = 0;
  int totalChunks = 0;
  double progressPercentage = 0;  // completed × 100 / total; 0 without a total
  std::string originalRetention;
};

struct ResumeAvailability {
  bool canResume = false;
  std::optional<ResumeInfo> info;
};

// The folder that holds the upload resume states.
std::filesystem::path resumeStateDirectory();
// The state file of a source path: the first 16 hex digits of SHA-256 over its absolute path.
std::filesystem::path resumeStateFile(const std::filesystem::path& sourcePath);

// A resume is offered for a path whose state exists, is fresh, matches the unchanged source and was
// made with the same retention label.
ResumeAvailability checkResumeAvailability(const std::filesystem::path& path, const std::string& retentionLabel);

}  // namespace qvn::addons::gui
