#pragma once
// Pull uploads: the service downloads the item from the uploader's sharing link, through the
// relay like any recipient, into the storage chunk by chunk, then tells the sharing server it is
// done (POST "<link>/shutdown", with a "message" when the download failed). One thread per pull.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <spdlog/logger.h>

#include "bases/kernel/curl/CurlHandles.hpp"
#include "tools/service/ItemStorage.hpp"
#include "tools/service/Store.hpp"

namespace qvn::service {

// How the service reaches sharing links.
struct PullOptions {
  // Host names the service fetches from; an entry starting with "." allows a domain and everything
  // below it. Nothing else is ever fetched.
  std::vector<std::string> allowedHosts;
  std::string caFile;  // certificates trusted for HTTPS links (PEM); empty: the system's
  // HOST:PORT:CONNECT-HOST:CONNECT-PORT (libcurl's connect-to): a link's host and port are reached at
  // another address, the certificate still checked against the link's host. An empty HOST or PORT
  // matches any.
  std::vector<std::string> connectTo;
};

class PullFetcher {
 public:
  PullFetcher(Store& store, ItemStorage& storage, PullOptions options, std::shared_ptr<spdlog::logger> log);
  ~PullFetcher();  // stops the downloads in progress and waits for their threads
  PullFetcher(const PullFetcher&) = delete;
  PullFetcher& operator=(const PullFetcher&) = delete;

  // Empty when the link may be fetched; otherwise why not.
  std::string refusal(const std::string& link) const;
  void start(const Upload& upload, const std::string& link);
  // True while the upload's download runs.
  bool active(const std::string& uid) const;

 private:
  void run(std::stop_token stop, Upload upload, std::string link);
  void download(std::stop_token stop, const Upload& upload, const std::string& link);
  void report(const std::string& link, const std::string& message);
  // Sets the trust and address options on a request to a link; the list must outlive the request.
  kernel::CurlList reach(CURL* curl) const;

  Store& store_;
  ItemStorage& storage_;
  PullOptions options_;
  std::shared_ptr<spdlog::logger> log_;
  mutable std::mutex mutex_;
  std::map<std::string, bool> running_;  // uid -> still downloading
  std::map<std::string, std::jthread> threads_;
};

}  // namespace qvn::service
