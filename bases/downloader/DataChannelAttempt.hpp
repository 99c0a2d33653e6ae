#pragma once
// How the downloader hands a link that offers a data channel to an attempt over it. The downloader
// owns this interface; an attempt (the WebRTC receiver) implements it and is given to one
// Downloader instance. The attempt sees the downloader only through DataChannelContext, and a
// failed attempt returns to the downloader, which then takes the HTTP path itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/downloader/DownloadTypes.hpp"
#include "bases/downloader/DownloaderLoop.hpp"
#include "bases/downloader/HttpClient.hpp"
#include "bases/downloader/LinkParsing.hpp"
#include "bases/e2ee/E2EEContext.hpp"

namespace qvn::downloader {

// One download as downloadFile resolved it.
struct DataChannelRequest {
  std::string url;
  std::optional<std::string> outputPath;
  std::optional<Credentials> credentials;
  bool resume = false;
  std::optional<e2ee::E2EEContext> e2ee;
  URLInfo urlInfo;
  int connectionTimeout = 0;  // seconds until data must flow; 0 waits forever
};

// The downloader's services for one attempt. Progress calls are made on loop()'s thread only.
class DataChannelContext {
 public:
  virtual ~DataChannelContext() = default;

  // The Authorization header of the link's credentials (none without them).
  virtual const util::HeaderList& authHeaders() const = 0;
  // The URL of one of the link's routes ("/offer", "/candidate", ...).
  virtual std::string routeURL(const std::string& route, const QueryParams& params = {}) const = 0;
  // A signalling request with authHeaders(): JSON body for POST, reply as Downloader::sendHTTPRequest.
  virtual JSONReply sendJSON(const std::string& url, const std::string& method,
                             const std::optional<nlohmann::json>& body, double timeout) = 0;
  // The item's name and size, from a HEAD of the download route.
  virtual RemoteMetadata remoteMetadata() = 0;
  // The path this download writes, chosen once and kept for the fallback after the attempt.
  virtual std::filesystem::path chooseOutputPath(const std::string& name) = 0;
  // Where writing starts: the size of a partial file when resuming, otherwise 0 (the file is removed).
  virtual std::uint64_t resumePosition(const std::filesystem::path& path, std::uint64_t size) = 0;
  // A file already complete: reported so and its path returned. Loop thread.
  virtual std::string finishAlreadyComplete(std::uint64_t size, std::uint64_t position,
                                            const std::filesystem::path& path) = 0;
  virtual void log(const std::string& line) = 0;
  // The downloader's event loop; the progress reporter lives on its thread.
  virtual DownloaderLoop& loop() = 0;

  virtual void startProgress(std::uint64_t size, const std::string& status, std::uint64_t position) = 0;
  virtual void setProgressStatus(const std::string& status) = 0;
  virtual void progressLine(const std::string& line) = 0;
  virtual void updateProgress(std::uint64_t received, bool complete, const std::string& postfix) = 0;
  // The caller's progress callback, if it gave one.
  virtual void reportReceived(std::uint64_t received, std::uint64_t total) = 0;
  virtual void finishProgress(bool complete) = 0;
};

class DataChannelAttempt {
 public:
  virtual ~DataChannelAttempt() = default;
  // Runs on the caller's thread and returns the path of the complete file. UserInterrupt (Ctrl+C)
  // ends the download; any other exception is a failed attempt, followed by the HTTP fallback.
  virtual std::string download(const DataChannelRequest& request, DataChannelContext& context) = 0;
};

}  // namespace qvn::downloader
