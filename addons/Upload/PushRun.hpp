#pragma once
// One run of a push upload: a producer reads the source in chunks into a bounded queue, N workers send
// them (each chunk with its own retries, back-off and jitter), and the calling thread watches the
// outcomes: progress lines, the pause, the overall time-out, Ctrl+C. A chunk that fails for good
// cancels the whole run.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addons/Upload/ChunkRequest.hpp"
#include "bases/kernel/Settings.hpp"

namespace qvn::reader {
class SourceReader;
}
namespace qvn::e2ee {
class UploadStreamEncryptor;
}

namespace qvn::addons::upload {

class ResumeTracker;

enum class UploadStatus { SUCCESS, CANCELLED_BY_CHUNK_FAILURE, CANCELLED_BY_USER, TIMEOUT, ERROR };
// "success", "cancelled_by_chunk_failure", "cancelled_by_user", "timeout", "error".
std::string toString(UploadStatus status);

// One chunk of the source as queued; chunkIndex counts from 1.
struct ChunkData {
  std::uint64_t chunkIndex = 0;
  std::vector<std::uint8_t> data;
  std::uint64_t totalChunks = 0;
  std::size_t dataSize = 0;
};

struct PushRunInput {
  reader::SourceReader* reader = nullptr;
  std::uint64_t size = 0;
  std::uint64_t chunkSize = 0;
  ChunkTarget target;  // its totalChunks is the run's chunk count
  std::shared_ptr<UploadAPIHandler> client;
  ServerContext* context = nullptr;
  ResumeTracker* tracker = nullptr;                  // records confirmed chunks; may be null
  e2ee::UploadStreamEncryptor* encryptor = nullptr;  // with encryption
  std::optional<int> pausePercentage;
  int workers = 1;
  int queueCapacity = 3;
  kernel::UploadSettings settings;
  // Uniform jitter in [-half, +half] seconds; the default draws from a random generator.
  std::function<double(double half)> jitter;
};

struct PushRunOutcome {
  UploadStatus status = UploadStatus::SUCCESS;
  std::vector<nlohmann::json> results;  // the chunks' outcomes in the order they ended
};

// Runs to the end. Raises PauseUploadError when paused, kernel::UserInterrupt at Ctrl+C, and the
// run's error ("Operation timed out" for the overall time-out) after printing "Error during upload:".
PushRunOutcome runPushUpload(const PushRunInput& input);

}  // namespace qvn::addons::upload
