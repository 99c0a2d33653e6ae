#pragma once
// The receiving end of the download command. Given a link it learns what kind of link it is, the
// remote item's name and size, and writes the item to disk: over a data channel when the sharing
// side offers one and this instance was given a data-channel attempt (falling back to HTTP when the
// attempt fails), otherwise over HTTP with byte-range resume. Any other http(s) URL is fetched
// directly, like a command-line fetcher would.
//
// How the entry flow uses it:
//   Downloader downloader(flushPrintCallback);
//   downloader.setDataChannelAttempt(std::make_unique<WebRTCReceiver>());  // optional
//   std::string path = downloader.downloadFile(url, output, credentials, resume);  // raises DownloadError
//   downloader.close();                                                            // in every case
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/downloader/DataChannelAttempt.hpp"
#include "bases/downloader/DownloadProgress.hpp"
#include "bases/downloader/DownloadTypes.hpp"
#include "bases/downloader/DownloaderLoop.hpp"
#include "bases/downloader/E2EEClient.hpp"
#include "bases/downloader/HttpClient.hpp"
#include "bases/downloader/LinkParsing.hpp"
#include "bases/e2ee/E2EEContext.hpp"

namespace qvn::downloader {

using LoggerCallback = std::function<void(const std::string&)>;
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t total)>;

class Downloader {
 public:
  static constexpr int CONNECTION_TIMEOUT_DEFAULT = 60;
  static constexpr const char* USER_AGENT =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36";

  static constexpr const char* STATUS_HTTP_DOWNLOAD = "HTTP download";
  static constexpr const char* STATUS_HTTP_FALLBACK = "HTTP fallback";
  static constexpr const char* STATUS_FILE_COMPLETE = "File already downloaded";
  static constexpr const char* STATUS_METADATA = "Getting file metadata";

  // Reads the environment settings and starts the event-loop thread. Without a logger, lines go to
  // standard output through flushPrint.
  explicit Downloader(LoggerCallback loggerCallback = {}, ProgressCallback progressCallback = {});
  virtual ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // The attempt tried before HTTP on links that offer a data channel; without one they take the
  // HTTP path.
  void setDataChannelAttempt(std::unique_ptr<DataChannelAttempt> attempt) { attempt_ = std::move(attempt); }

  // Returns the path of the complete file; raises DownloadError (or UserInterrupt on Ctrl+C).
  std::string downloadFile(const std::string& url, const std::optional<std::string>& outputPath = std::nullopt,
                           const std::optional<Credentials>& credentials = std::nullopt, bool resume = false);
  // Stops the event loop and joins its thread for at most one second. Safe to call twice.
  void close();

  // The path chosen for the current or last download, if one was.
  const std::optional<std::filesystem::path>& outputChoice() const { return outputChoice_; }
  // Output "-": the content goes to this descriptor (standard output unless set).
  void setContentDescriptor(int fd) { contentFd_ = fd; }
  // No progress bar or lines; messages go to the logger callback only.
  void setQuiet(bool quiet) { quiet_ = quiet; }

  // Building blocks of a download, public for their tests.
  URLInfo extractURLInfo(const std::string& url, const std::optional<Credentials>& credentials = std::nullopt);
  util::HeaderList createAuthHeaders(const std::optional<Credentials>& credentials) const;
  util::HeaderList makeHeaders(const std::optional<Credentials>& credentials, const util::HeaderList& extra = {},
                               bool userAgent = true) const;
  std::string buildURL(const std::string& base, const std::string& path, bool excludeUID = false,
                       const QueryParams& params = {}) const;
  JSONReply sendHTTPRequest(const std::string& url, const std::string& method = "GET",
                            const std::optional<nlohmann::json>& data = std::nullopt,
                            const std::optional<util::HeaderList>& headers = std::nullopt, double timeout = 30);

 protected:
  // Shows prompt and reads one line from standard input; absent on end of input. Raises UserInterrupt on Ctrl+C.
  virtual std::optional<std::string> readLine(const std::string& prompt);

 private:
  class AttemptContext;

  void log(const std::string& line) const;
  E2EEClient& e2eeClient();
  // HEAD without redirects (10 s); raises HttpStatusError from 400 on; a proxy's empty HEAD is retried as GET.
  HttpResponse sendHTTPHead(const std::string& url, const util::HeaderList& headers);
  RemoteMetadata getRemoteMetadata(const std::string& url, const util::HeaderList& headers, bool isGenericURL);
  std::filesystem::path resolveOutputPath(const std::optional<std::string>& outputPath, const std::string& name) const;
  // The path this download writes, decided once per download and kept for a fallback after it:
  // resolveOutputPath, except that without resume a server-chosen name that is taken gives way
  // to a free "name (1).ext". An explicit output file path is used as given.
  std::filesystem::path chooseOutputPath(const std::optional<std::string>& outputPath, const std::string& name,
                                         bool resume);
  std::uint64_t handleResumeLogic(const std::filesystem::path& path, std::uint64_t size, bool allowResume);

  DownloadProgress& ensureProgress(std::uint64_t size, const std::string& description, std::uint64_t resumePosition);
  void updateProgressStatus(const std::string& description);
  void finishProgress(bool complete = true);
  std::string finishAlreadyComplete(std::uint64_t size, std::uint64_t position, const std::filesystem::path& path,
                                    DownloadProgress* sharedProgress);

  // The data-channel branch of downloadFile: the attempt, then the HTTP fallback when it fails.
  std::string downloadWithFallback(const DataChannelRequest& request);
  std::string fallbackToHTTP(const DataChannelRequest& request, const std::exception& attemptError);
  std::string downloadViaHTTP(const std::string& url, const std::optional<std::string>& outputPath,
                              const std::optional<Credentials>& credentials, DownloadProgress* sharedProgress,
                              bool resume, bool forceResume, const std::optional<e2ee::E2EEContext>& e2ee,
                              const std::optional<URLInfo>& urlInfo);
  std::string httpTransfer(const std::string& url, const std::optional<std::string>& outputPath,
                           const std::optional<Credentials>& credentials, DownloadProgress* sharedProgress,
                           bool allowResume, const std::optional<e2ee::E2EEContext>& e2ee, const URLInfo& info);
  crypto::Bytes getUploadModeEncryptionKey(const std::string& fragment);

  LoggerCallback loggerCallback_;
  ProgressCallback progressCallback_;
  // Settings read once in the constructor.
  int connectionTimeout_ = CONNECTION_TIMEOUT_DEFAULT;
  bool disableHTTPFallback_ = false;
  std::unique_ptr<DataChannelAttempt> attempt_;
  std::unique_ptr<AttemptContext> attemptContext_;
  std::optional<Credentials> credentials_;  // of the download in progress, for the E2EE requests
  std::optional<std::filesystem::path> outputChoice_;
  int contentFd_ = 1;
  bool quiet_ = false;
  std::unique_ptr<DownloadProgress> progress_;
  std::unique_ptr<E2EEClient> e2eeClient_;
  DownloaderLoop loop_;
};

}  // namespace qvn::downloader
