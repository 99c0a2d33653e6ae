#pragma once
// The receiving end of the download command. Given a link it learns what kind of link it is, the
// remote item's name and size, and writes the item to disk: over a WebRTC data channel when the
// sharing side offers one and a WebRTC attempt is installed, otherwise over HTTP with byte-range
// resume. Any other http(s) URL is fetched directly, like a command-line fetcher would.
//
// How the entry flow uses it:
//   WebRTCDownloader downloader(flushPrintCallback);
//   std::string path = downloader.downloadFile(url, output, credentials, resume);  // raises DownloadError
//   downloader.close();                                                            // in every case
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bases/downloader/DownloadProgress.hpp"
#include "bases/downloader/DownloaderLoop.hpp"
#include "bases/downloader/E2EEClient.hpp"
#include "bases/e2ee/E2EEContext.hpp"
#include "bases/downloader/HttpClient.hpp"
#include "bases/downloader/LinkParsing.hpp"

namespace qvn {

struct URLInfo {
  std::string baseURL;
  std::string uid;
  bool supportsWebRTC = false;
  bool isGenericURL = false;
  bool e2eeEnabled = false;
  bool isUploadMode = false;
  std::string urlFragment;
};

using Credentials = std::pair<std::string, std::string>;  // (user, password)
using LoggerCallback = std::function<void(const std::string&)>;
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;

// A failed download; what() is the message shown after "Download failed: ".
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that is no fault of the program (a share that ended, a password that is needed): shown
// with its advice instead of the support lines.
class DownloadNotice : public DownloadError {
 public:
  DownloadNotice(const std::string& message, std::string advice)
      : DownloadError(message), advice_(std::move(advice)) {}
  const std::string& advice() const { return advice_; }

 private:
  std::string advice_;
};

struct RemoteMetadata {
  std::uint64_t size = 0;
  std::string name;
};

// The reply of a JSON request: no body for 204 and 404, parsed JSON, or the text as a JSON string.
struct JSONReply {
  std::optional<nlohmann::json> body;
  long status = 0;
};

// Everything a WebRTC attempt needs, as downloadFile resolved it.
struct WebRTCAttemptRequest {
  std::string url;
  std::optional<std::string> outputPath;
  std::optional<Credentials> credentials;
  bool resume = false;
  std::optional<E2EEContext> e2ee;
  URLInfo urlInfo;
};

class WebRTCDownloader {
 public:
  static constexpr int CONNECTION_TIMEOUT_DEFAULT = 60;
  static constexpr std::uint64_t STALL_AFTER_BYTES_DEFAULT = 50000;
  static constexpr const char* USER_AGENT =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36";

  static constexpr const char* _STATUS_CONNECTING = "Connecting to server";
  static constexpr const char* _STATUS_REQUESTING = "Requesting connection";
  static constexpr const char* _STATUS_SETUP_WEBRTC = "Setting up WebRTC";
  static constexpr const char* _STATUS_ESTABLISHING = "Establishing connection";
  static constexpr const char* _STATUS_NEGOTIATING = "Negotiating connection";
  static constexpr const char* _STATUS_WAITING_CHANNEL = "Waiting for data channel";
  static constexpr const char* _STATUS_DOWNLOADING = "Downloading";
  static constexpr const char* _STATUS_HTTP_DOWNLOAD = "HTTP download";
  static constexpr const char* _STATUS_HTTP_FALLBACK = "HTTP fallback";
  static constexpr const char* _STATUS_FILE_COMPLETE = "File already downloaded";
  static constexpr const char* _STATUS_METADATA = "Getting file metadata";

  // The WebRTC attempt with its HTTP fallback, installed by the WebRTC receiver. It runs on the
  // caller's thread (handing its work to loop() and waiting in short slices so that Ctrl+C is seen)
  // and returns the path of the complete file or raises. Without one, links take the HTTP path.
  using WebRTCAttempt = std::function<std::string(WebRTCDownloader&, const WebRTCAttemptRequest&)>;
  static void setWebRTCAttempt(WebRTCAttempt attempt);
  static bool hasWebRTCAttempt();

  // Reads the environment settings and starts the event-loop thread. Without a logger, lines go to
  // standard output through flushPrint.
  explicit WebRTCDownloader(LoggerCallback loggerCallback = {}, ProgressCallback progressCallback = {});
  virtual ~WebRTCDownloader();
  WebRTCDownloader(const WebRTCDownloader&) = delete;
  WebRTCDownloader& operator=(const WebRTCDownloader&) = delete;

  // Returns the path of the complete file; raises DownloadError (or UserInterrupt on Ctrl+C).
  std::string downloadFile(const std::string& url, const std::optional<std::string>& outputPath = std::nullopt,
                           const std::optional<Credentials>& credentials = std::nullopt, bool resume = false);
  // Stops the event loop and joins its thread for at most one second. Safe to call twice.
  void close();

  // Settings read once in the constructor.
  int connectionTimeout() const { return connectionTimeout_; }
  bool disableHTTPFallback() const { return disableHTTPFallback_; }
  bool simulateStall() const { return simulateStall_; }
  std::uint64_t stallAfterBytes() const { return stallAfterBytes_; }
  bool simulateIceFailure() const { return simulateIceFailure_; }
  bool simulateConnectionHang() const { return simulateConnectionHang_; }

  DownloaderLoop& loop() { return loop_; }
  void log(const std::string& line) const;
  const LoggerCallback& loggerCallback() const { return loggerCallback_; }
  const ProgressCallback& progressCallback() const { return progressCallback_; }
  E2EEClient& e2eeClient();

  // Building blocks, shared with the WebRTC attempt.
  URLInfo _extractURLInfo(const std::string& url, const std::optional<Credentials>& credentials = std::nullopt);
  HeaderList _createAuthHeaders(const std::optional<Credentials>& credentials) const;
  HeaderList _makeHeaders(const std::optional<Credentials>& credentials, const HeaderList& extra = {},
                          bool userAgent = true) const;
  std::string _buildURL(const std::string& base, const std::string& path, bool excludeUID = false,
                        const QueryParams& params = {}) const;
  // HEAD without redirects (10 s); raises HttpStatusError from 400 on; a proxy's empty HEAD is retried as GET.
  HttpResponse _sendHTTPHead(const std::string& url, const HeaderList& headers);
  RemoteMetadata _getRemoteMetadata(const std::string& url, const HeaderList& headers, bool isGenericURL);
  static std::string _parseFileInfo(const std::string& contentDisposition);
  std::filesystem::path _resolveOutputPath(const std::optional<std::string>& outputPath, const std::string& name) const;
  // The path this download writes, decided once per download and kept for a fallback after it:
  // _resolveOutputPath, except that without resume a server-chosen name that is taken gives way
  // to a free "name (1).ext". An explicit output file path is used as given.
  std::filesystem::path _chooseOutputPath(const std::optional<std::string>& outputPath, const std::string& name,
                                          bool resume);
  // The path chosen for the current or last download, if one was.
  const std::optional<std::filesystem::path>& outputChoice() const { return outputChoice_; }
  // Output "-": the content goes to this descriptor (standard output unless set).
  void setContentDescriptor(int fd) { contentFd_ = fd; }
  // No progress bar or lines; messages go to the logger callback only.
  void setQuiet(bool quiet) { quiet_ = quiet; }
  std::uint64_t _handleResumeLogic(const std::filesystem::path& path, std::uint64_t size, bool allowResume);
  JSONReply _sendHTTPRequest(const std::string& url, const std::string& method = "GET",
                             const std::optional<nlohmann::json>& data = std::nullopt,
                             const std::optional<HeaderList>& headers = std::nullopt, double timeout = 30);

  DownloadProgress& _ensureProgress(std::uint64_t size, const std::string& description, std::uint64_t resumePosition);
  void _updateProgressStatus(const std::string& description);
  void _finishProgress(bool complete = true);
  std::string _finishAlreadyComplete(std::uint64_t size, std::uint64_t position, const std::filesystem::path& path,
                                     DownloadProgress* sharedProgress);
  DownloadProgress* currentProgress() { return progress_.get(); }

  std::string _downloadViaHTTP(const std::string& url, const std::optional<std::string>& outputPath,
                               const std::optional<Credentials>& credentials, DownloadProgress* sharedProgress,
                               bool resume, bool forceResume, const std::optional<E2EEContext>& e2ee,
                               const std::optional<URLInfo>& urlInfo);
  Bytes _getUploadModeEncryptionKey(const std::string& fragment);

 protected:
  // The WebRTC branch of downloadFile: the installed attempt.
  virtual std::string _attemptWebRTC(const WebRTCAttemptRequest& request);
  // Shows prompt and reads one line from standard input; absent on end of input. Raises UserInterrupt on Ctrl+C.
  virtual std::optional<std::string> _readLine(const std::string& prompt);

 private:
  std::string httpTransfer(const std::string& url, const std::optional<std::string>& outputPath,
                           const std::optional<Credentials>& credentials, DownloadProgress* sharedProgress,
                           bool allowResume, const std::optional<E2EEContext>& e2ee, const URLInfo& info);

  LoggerCallback loggerCallback_;
  ProgressCallback progressCallback_;
  int connectionTimeout_ = CONNECTION_TIMEOUT_DEFAULT;
  bool disableHTTPFallback_ = false;
  bool simulateStall_ = false;
  std::uint64_t stallAfterBytes_ = STALL_AFTER_BYTES_DEFAULT;
  bool simulateIceFailure_ = false;
  bool simulateConnectionHang_ = false;
  std::optional<Credentials> credentials_;  // of the download in progress, for the E2EE requests
  std::optional<std::filesystem::path> outputChoice_;
  int contentFd_ = 1;
  bool quiet_ = false;
  std::unique_ptr<DownloadProgress> progress_;
  std::unique_ptr<E2EEClient> e2eeClient_;
  DownloaderLoop loop_;
};

}  // namespace qvn
