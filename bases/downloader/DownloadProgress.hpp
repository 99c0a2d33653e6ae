#pragma once
// The downloader's progress reporter: one per transfer, shared between a WebRTC attempt and the HTTP
// transfer that follows it. Callers pass absolute byte counts.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qvn::progress {
class Progress;
}

namespace qvn::downloader {

class DownloadProgress {
 public:
  using Logger = std::function<void(const std::string&)>;

  // A bar led by the current description in command-line mode, progress lines otherwise.
  DownloadProgress(std::uint64_t totalSize, Logger logger, bool useBar);
  ~DownloadProgress();
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  // Changes the description and redraws at once.
  void setDescription(const std::string& description);
  void update(std::uint64_t transferred, bool forceLog = false, const std::string& postfix = "");
  // Moves to position when that is beyond what is shown.
  void advanceTo(std::uint64_t position);
  // Closes the reporter, filled to the total when complete. A second call does nothing.
  void finish(bool complete = true);
  // A line that does not disturb the bar.
  void write(const std::string& text);

  std::uint64_t transferred() const { return transferred_; }
  std::uint64_t totalSize() const { return totalSize_; }
  const std::string& description() const { return description_; }
  bool finished() const { return finished_; }

 private:
  std::unique_ptr<progress::Progress> progress_;  // absent without a reporter library
  Logger logger_;
  std::uint64_t totalSize_;
  std::uint64_t transferred_ = 0;
  std::string description_;
  bool finished_ = false;
};

}  // namespace qvn::downloader
