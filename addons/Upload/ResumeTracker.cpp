/*
 * Keeps what one push upload needs to continue after an interruption in a single JSON object. A
 * new upload fills it through create(); a resumed one reads it back with load(), which accepts it
 * only after checking the source and the age. markDone() changes memory only, so progress survives
 * a crash only once save() has run. At the end getUploadResponses() hands back the replies and
 * cleanup() removes the file. The class holds no lock, so threads sharing a tracker must serialise
 * their calls.
 */
#include "addons/Upload/ResumeTracker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/upload/UploadErrors.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/reader/FolderChangedException.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/util/Hex.hpp"
#include "bases/util/PrivateFile.hpp"

namespace qvn::addons::upload {

namespace fs = std::filesystem;

namespace {

constexpr double SECONDS_PER_DAY = 86400.0;
constexpr const char* CHANGED_ACTION = "Please start a new upload with the current file.";

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds since the epoch with the nanoseconds as the fraction; empty when the path cannot be
// examined, so each caller picks its own fallback.
std::optional<double> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Purely textual: in /data, "x/../video.mp4" becomes "/data/video.mp4", so both spellings lead to
// the same state file. Symbolic links are not resolved.
std::string absoluteForm(const std::string& path) { return fs::absolute(fs::path(path)).lexically_normal().string(); }

// Uses the first 8 of the 32 digest bytes, which gives 16 hex digits. Changing this or
// absoluteForm() would orphan the state files already on disk.
std::string stateName(const std::string& absolute) {
  const crypto::Bytes digest = crypto::CryptoInterface().sha256(crypto::ByteView(absolute));
  return util::toHex(std::span<const std::uint8_t>(digest.data(), 8)) + ".json";
}

}  // namespace

// The file name serves only to find the storage folder; the constructor creates the "resume"
// folder in it.
fs::path resumeDirectory() {
  return kernel::StorageLocator::getInstance()
             .findConfig("resume.json", kernel::StorageLocator::Location::CURRENT)
             .parent_path() /
         "resume";
}

// stateFile_ is computed from filePath_ and resumeDir_, so both must stay declared before it in
// the class.
ResumeTracker::ResumeTracker(const std::string& sourcePath, std::uint64_t fileSize, reader::SourceReader* reader,
                             std::optional<int> expirationDays)
    : filePath_(absoluteForm(sourcePath)),
      fileSize_(fileSize),
      reader_(reader),
      expirationDays_(expirationDays.value_or(kernel::uploadResumeExpirationDaysSetting())),
      resumeDir_(resumeDirectory()),
      stateFile_(resumeDir_ / stateName(filePath_)) {
  fs::create_directories(resumeDir_);
}

std::unique_ptr<ResumeTracker> ResumeTracker::create(
    const std::string& uid, const std::string& retention, const std::string& sourcePath, std::uint64_t size,
    std::uint64_t chunkSize, std::uint64_t totalChunks, const std::optional<std::string>& commitEndpoint,
    const std::vector<std::string>& uploadEndpoints, const std::string& uploadMethod,
    const std::optional<std::string>& serverContext, reader::SourceReader* reader) {
  // An older state file for the same source is not read here; the first save() replaces it.
  auto tracker = std::make_unique<ResumeTracker>(sourcePath, size, reader);
  auto& d = tracker->data_;
  d["uid"] = uid;
  d["t"] = retention;
  d["filePath"] = sourcePath;
  d["size"] = size;
  d["mtime"] = modificationTime(sourcePath).value_or(0.0);
  d["chunkSize"] = chunkSize;
  d["totalChunks"] = totalChunks;
  // Absent optional values are stored as explicit nulls, so the keys exist in every new state.
  d["commitEndpoint"] = commitEndpoint ? nlohmann::ordered_json(*commitEndpoint) : nlohmann::ordered_json(nullptr);
  d["uploadEndpoints"] = uploadEndpoints;
  d["uploadMethod"] = uploadMethod;
  d["serverContext"] = serverContext ? nlohmann::ordered_json(*serverContext) : nlohmann::ordered_json(nullptr);
  d["results"] = nlohmann::ordered_json::object();
  return tracker;
}

// Once a reader has been built here it also serves save(), which then can record the metadata hash
// even if the caller passed no reader.
reader::SourceReader* ResumeTracker::attachedReader() {
  if (!reader_) {
    ownReader_ = reader::build(filePath_);
    reader_ = ownReader_.get();
  }
  return reader_;
}

bool ResumeTracker::validateFileIntegrity() {
  std::error_code error;
  if (!fs::exists(filePath_, error)) return false;
  // A missing or non-numeric field counts as 0 and a missing hash stays empty, so an incomplete
  // state reaches the reader's check instead of failing on a JSON type error.
  const std::uint64_t size =
      data_.contains("size") && data_["size"].is_number() ? data_["size"].get<std::uint64_t>() : 0;
  const double mtime = data_.contains("mtime") && data_["mtime"].is_number() ? data_["mtime"].get<double>() : 0.0;
  std::optional<std::string> hash;
  if (data_.contains("metadataHash") && data_["metadataHash"].is_string())
    hash = data_["metadataHash"].get<std::string>();
  return attachedReader()->validateIntegrity(size, mtime, hash, true);
}

bool ResumeTracker::tooOld() const {
  double created = data_.contains("created") && data_["created"].is_number() ? data_["created"].get<double>() : 0.0;
  // Without a creation time the age is taken from the state file's own modification time; if that
  // cannot be read either, the state counts as expired.
  if (created == 0) {
    const auto modified = modificationTime(stateFile_.string());
    if (!modified) return true;
    created = *modified;
  }
  // With 7 days the limit is 7 × 86400 = 604800 seconds after creation; a state exactly that old
  // is still accepted.
  return nowSeconds() > created + expirationDays_ * SECONDS_PER_DAY;
}

bool ResumeTracker::load() {
  std::error_code error;
  if (!fs::exists(stateFile_, error)) return false;
  std::ifstream in(stateFile_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    data_ = nlohmann::ordered_json::parse(text.str());
    // Valid JSON of another type, such as a list, is handled like a parse failure: the handler
    // below resets data_ to an empty object, which the other methods rely on, and reports the
    // state as corrupted.
    if (!data_.is_object()) throw std::runtime_error("not a JSON object");
  } catch (const std::exception& e) {
    data_ = nlohmann::ordered_json::object();
    throw ResumeValidationError(std::string("corrupted resume state file: ") + e.what(), filePath_);
  }
  bool intact = false;
  // Failures of the source check become ResumeValidationError with advice to start over, so the
  // caller has one type to handle. The state file is left in place.
  try {
    intact = validateFileIntegrity();
  } catch (const reader::FolderChangedException& e) {
    throw ResumeValidationError(e.what(), filePath_, std::string(CHANGED_ACTION));
  } catch (const std::runtime_error& e) {
    throw ResumeValidationError(e.what(), filePath_, std::string(CHANGED_ACTION));
  }
  if (!intact) throw ResumeValidationError("file no longer exists", filePath_);
  if (tooOld())
    throw ResumeValidationError("resume state has expired (older than " + std::to_string(expirationDays_) + " days)",
                                filePath_);
  return true;
}

void ResumeTracker::save() {
  // If the source cannot be examined, the earlier time is kept.
  if (const auto mtime = modificationTime(filePath_)) data_["mtime"] = *mtime;
  if (reader_) {
    if (const auto hash = reader_->getMetadataHash()) data_["metadataHash"] = *hash;
  }
  // Set only once, so that expiry counts from the first save and not from the latest chunk.
  if (!data_.contains("created")) data_["created"] = nowSeconds();
  // The last argument escapes non-ASCII characters, so the file is plain ASCII whatever the source
  // path contains.
  util::replacePrivateFile(stateFile_, data_.dump(2, ' ', true));
}

bool ResumeTracker::isDone(std::uint64_t chunk) const {
  return data_.contains("results") && data_["results"].contains(std::to_string(chunk));
}

// Marking a chunk again replaces its reply, and an equal tag is not added twice, so repeating the
// call leaves one entry of each.
void ResumeTracker::markDone(std::uint64_t chunk, const nlohmann::json& reply,
                             const std::optional<e2ee::TagEntry>& tag) {
  if (!data_.contains("results") || !data_["results"].is_object()) data_["results"] = nlohmann::ordered_json::object();
  // The two JSON types differ in how they order keys; going through text converts one to the
  // other.
  data_["results"][std::to_string(chunk)] = nlohmann::ordered_json::parse(reply.dump());
  if (!tag) return;
  if (!data_.contains("e2eeTags") || !data_["e2eeTags"].is_array()) data_["e2eeTags"] = nlohmann::ordered_json::array();
  const auto entry = e2ee::tagEntryToJson(*tag);
  for (const auto& existing : data_["e2eeTags"])
    if (existing == entry) return;
  data_["e2eeTags"].push_back(entry);
}

std::uint64_t ResumeTracker::getCompletedCount() const {
  return data_.contains("results") && data_["results"].is_object() ? data_["results"].size() : 0;
}

std::uint64_t ResumeTracker::getTotalChunks() const {
  return data_.contains("totalChunks") && data_["totalChunks"].is_number() ? data_["totalChunks"].get<std::uint64_t>()
                                                                           : 0;
}

// Chunk numbers start at 1, and a null or empty reply counts as missing. A total of 0 gives an
// empty list.
std::vector<nlohmann::json> ResumeTracker::getUploadResponses() const {
  std::vector<nlohmann::json> replies;
  const std::uint64_t total = getTotalChunks();
  for (std::uint64_t n = 1; n <= total; ++n) {
    const std::string key = std::to_string(n);
    if (!data_.contains("results") || !data_["results"].contains(key) || data_["results"][key].empty())
      throw std::runtime_error("Missing result for chunk " + key);
    replies.push_back(nlohmann::json::parse(data_["results"][key].dump()));
  }
  return replies;
}

// A missing file or a failed removal is ignored. data_ stays filled, so a later save() would write
// the file again.
void ResumeTracker::cleanup() {
  std::error_code ignored;
  fs::remove(stateFile_, ignored);
}

}  // namespace qvn::addons::upload
