/*
 * Decides whether an earlier upload of a path can be continued, and with what progress. The path
 * is hashed to find its state file; the source is then checked against the recorded size, time and
 * hash, and the state against its age and retention label. A failed check or an exception gives
 * the empty answer, so the caller needs no error handling.
 */
#include "addons/GUI/ResumeAvailability.hpp"

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/reader/SourceReader.hpp"

namespace qvn::addons::gui {

namespace fs = std::filesystem;

namespace {

// The file clock's epoch is not fixed by the standard, so the time is converted before it is
// compared with nowSeconds().
double secondsSinceEpoch(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration<double>(system.time_since_epoch()).count();
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The state's creation time: "created", else the state file's own modification time.
std::optional<double> createdAt(const nlohmann::json& state, const fs::path& file) {
  // A missing "created" reads as 0, so both lead to the file's own time.
  const double created = state.value("created", 0.0);
  if (created != 0) return created;
  std::error_code error;
  const auto modified = fs::last_write_time(file, error);
  if (error) return std::nullopt;
  return secondsSinceEpoch(modified);
}

}  // namespace

fs::path resumeStateDirectory() {
  return kernel::StorageLocator::getInstance()
             .findConfig("resume.json", kernel::StorageLocator::Location::CURRENT)
             .parent_path() /
         "resume";
}

// The path is made absolute and normalised first, so "a" and "./a" share one state. The name is
// the digest's first 8 bytes as 16 hex digits, high half first: byte 0xA7 gives "a7".
fs::path resumeStateFile(const fs::path& sourcePath) {
  const std::string absolute = fs::absolute(sourcePath).lexically_normal().string();
  const crypto::Bytes digest = crypto::CryptoInterface().sha256(crypto::ByteView(absolute));
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name;
  for (std::size_t i = 0; i < 8; ++i) {
    name.push_back(HEX[digest[i] >> 4]);
    name.push_back(HEX[digest[i] & 0xF]);
  }
  return resumeStateDirectory() / (name + ".json");
}

ResumeAvailability checkResumeAvailability(const fs::path& path, const std::string& retentionLabel) {
  try {
    std::error_code error;
    if (!fs::exists(path, error)) return {};
    const fs::path file = resumeStateFile(path);
    if (!fs::exists(file, error)) return {};
    std::ifstream in(file);
    const nlohmann::json state = nlohmann::json::parse(in);
    const std::unique_ptr<reader::SourceReader> source = reader::build(path.string());
    const std::optional<std::string> hash = state.contains("metadataHash") && state["metadataHash"].is_string()
                                                ? std::optional<std::string>(state["metadataHash"].get<std::string>())
                                                : std::nullopt;
    if (!source->validateIntegrity(state.value("size", std::uint64_t{0}), state.value("mtime", 0.0), hash, false))
      return {};
    const std::optional<double> created = createdAt(state, file);
    // Days become seconds: with a limit of 2, a state created at 1000 expires after 173800. The
    // throw sends expiry to the log, while the other mismatches return silently.
    if (!created || nowSeconds() > *created + kernel::uploadResumeExpirationDaysSetting() * 86400.0)
      throw std::runtime_error("resume state has expired");
    if (state.value("t", std::string()) != retentionLabel) return {};
    ResumeInfo info;
    info.completedChunks = state.contains("results") ? static_cast<int>(state["results"].size()) : 0;
    info.totalChunks = state.value("totalChunks", 0);
    // 3 results of 12 chunks give 25.0; a total of 0 gives 0.0 instead of a division by zero.
    info.progressPercentage = info.totalChunks == 0 ? 0.0 : info.completedChunks * 100.0 / info.totalChunks;
    info.originalRetention = state.value("t", std::string());
    return {true, info};
  } catch (const std::exception& error) {
    kernel::getLogger("gui")->debug("Error checking resume availability: {}", error.what());
    return {};
  }
}

}  // namespace qvn::addons::gui
