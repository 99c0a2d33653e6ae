#include "app/DownloadFlow.hpp"

#include <memory>

#include "app/Interrupts.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/p2p/WebRTCDownloader.hpp"
#include "bases/p2p/webrtc/WebRTCReceiver.hpp"

namespace qvn {

namespace {

// Closes the downloader on every way out.
class DownloaderGuard {
 public:
  explicit DownloaderGuard(WebRTCDownloader& downloader) : downloader_(downloader) {}
  ~DownloaderGuard() {
    try {
      downloader_.close();
    } catch (const std::exception& error) {
      getLogger("download")->warn("Closing the downloader failed: {}", error.what());
    }
  }
  DownloaderGuard(const DownloaderGuard&) = delete;
  DownloaderGuard& operator=(const DownloaderGuard&) = delete;

 private:
  WebRTCDownloader& downloader_;
};

}  // namespace

int processDownload(const ParsedArguments& args) {
  const auto logger = getLogger("download");
  std::optional<Credentials> credentials;
  if (args.authPassword) credentials = Credentials{args.authUser, *args.authPassword};
  try {
    // The data-channel attempt, tried before HTTP on links that offer it.
    WebRTCReceiver::install();
    WebRTCDownloader downloader([](const std::string& line) { flushPrint(line); });
    DownloaderGuard guard(downloader);
    const std::string path = downloader.downloadFile(args.url.value_or(""), args.output, credentials, args.resume);
    logger->debug("File downloaded successfully: {}", path);
    flushPrint("Downloaded: " + path);
    return 0;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (isUserInterrupt(error)) throw;
    sendException(logger, "Download failed: " + describeException(error));
    return 1;
  }
}

}  // namespace qvn
