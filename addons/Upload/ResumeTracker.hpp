#pragma once
// The resume state of one push upload: one JSON file per source path (the first 16 hex digits of
// SHA-256 over its absolute path) in the storage directory's "resume" folder, readable by the owner
// only because it may hold the content key, rewritten atomically after every confirmed chunk. It
// proves on resume that the source is unchanged and not too old.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/e2ee/TagEntry.hpp"

namespace qvn::reader {
class SourceReader;
}

namespace qvn::addons::upload {

// The folder of the resume states (created when missing).
std::filesystem::path resumeDirectory();

class ResumeTracker {
 public:
  // Reads nothing. reader (optional) must outlive the tracker; one is built when validation needs it.
  ResumeTracker(const std::string& sourcePath, std::uint64_t fileSize, reader::SourceReader* reader = nullptr,
                std::optional<int> expirationDays = std::nullopt);

  // A tracker holding a new upload's state; nothing is written until save().
  static std::unique_ptr<ResumeTracker> create(
      const std::string& uid, const std::string& retention, const std::string& sourcePath, std::uint64_t size,
      std::uint64_t chunkSize, std::uint64_t totalChunks, const std::optional<std::string>& commitEndpoint,
      const std::vector<std::string>& uploadEndpoints, const std::string& uploadMethod,
      const std::optional<std::string>& serverContext, reader::SourceReader* reader);

  // True when a state file was read and validated, false when there is none; ResumeValidationError
  // when it is unusable.
  bool load();
  // The source check alone: false when the source is gone; raises when it changed.
  bool validateFileIntegrity();
  // Refreshes "mtime", "metadataHash" and (once) "created", then writes the file atomically.
  void save();

  bool isDone(std::uint64_t chunk) const;
  void markDone(std::uint64_t chunk, const nlohmann::json& reply,
                const std::optional<e2ee::TagEntry>& tag = std::nullopt);
  std::uint64_t getCompletedCount() const;
  std::uint64_t getTotalChunks() const;
  // The replies of chunks 1..totalChunks in order; "Missing result for chunk <n>" when one is absent.
  std::vector<nlohmann::json> getUploadResponses() const;
  // Deletes the state file if it exists.
  void cleanup();

  nlohmann::ordered_json& data() { return data_; }
  const nlohmann::ordered_json& data() const { return data_; }
  const std::filesystem::path& stateFile() const { return stateFile_; }
  const std::string& filePath() const { return filePath_; }

 private:
  reader::SourceReader* attachedReader();
  bool tooOld() const;

  std::string filePath_;  // absolute
  std::uint64_t fileSize_;
  reader::SourceReader* reader_;
  std::unique_ptr<reader::SourceReader> ownReader_;
  int expirationDays_;
  std::filesystem::path resumeDir_;
  std::filesystem::path stateFile_;
  nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
};

}  // namespace qvn::addons::upload
