/*
 * Downloads files over HTTP with libcurl, on one background thread per upload, and stores them
 * chunk by chunk. start launches run, which calls download, marks the upload failed on an
 * exception and then reports the outcome to the link. During the transfer curl feeds PullWriter,
 * which cuts the body at chunk boundaries and records each finished chunk. mutex_ guards threads_
 * and running_, which callers and workers share. start does not consult refusal, so that check has
 * to come before it.
 */
#include "tools/service/PullFetcher.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bases/crypto/Crc32c.hpp"
#include "bases/kernel/curl/CurlHandles.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::service {

namespace {

// The text belongs to curl and is freed after copying. A missing part gives an empty string.
std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return "";
  std::string value(text);
  curl_free(text);
  return value;
}

// Writes the response body into the item's chunks in order, recording each one as it fills.
class PullWriter {
 public:
  PullWriter(const Upload& upload, ItemStorage& storage, Store& store, CURL* curl, std::stop_token stop)
      : layout_(ItemLayout::of(upload)), storage_(storage), store_(store), curl_(curl), stop_(std::move(stop)) {}

  // Any return other than the full size makes curl abort. Exceptions stop here because they must
  // not unwind through curl's C code; the text is kept for download to throw again.
  static size_t onData(char* data, size_t size, size_t count, void* context) {
    auto* self = static_cast<PullWriter*>(context);
    try {
      return self->take(std::string_view(data, size * count)) ? size * count : 0;
    } catch (const std::exception& e) {
      self->error = e.what();
      return 0;
    }
  }

  // A nonzero result aborts the transfer, which is how a stop request ends a download in progress.
  static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<PullWriter*>(context)->stop_.stop_requested() ? 1 : 0;
  }

  bool take(std::string_view bytes) {
    // Checked at the first body bytes, so that an error page is never stored as file content.
    if (!statusChecked_) {
      statusChecked_ = true;
      long status = 0;
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) {
        error = "the sharing server answered HTTP " + std::to_string(status);
        return false;
      }
    }
    while (!bytes.empty()) {
      if (index_ > layout_.totalChunks) {
        error = "the sharing server sent more than the announced " + std::to_string(layout_.fileSize) + " bytes";
        return false;
      }
      if (!sink_) {
        sink_ = storage_.openChunk(layout_, index_);
        chunkChecksum_ = 0;
        chunkWritten_ = 0;
      }
      // One delivery can span chunks. With a chunk length of 10 and 8 written, 5 new bytes are
      // split: 2 finish this chunk, and the loop opens the next for the other 3.
      auto room = static_cast<std::size_t>(layout_.chunkLength(index_) - chunkWritten_);
      std::string_view piece = bytes.substr(0, std::min(room, bytes.size()));
      sink_->write(piece);
      chunkChecksum_ = crypto::crc32c(piece, chunkChecksum_);
      chunkWritten_ += static_cast<std::int64_t>(piece.size());
      received += static_cast<std::int64_t>(piece.size());
      bytes.remove_prefix(piece.size());
      if (chunkWritten_ == layout_.chunkLength(index_)) {
        // The chunk is finished before it is recorded, so the store never lists one that is still
        // being written.
        sink_->finish();
        sink_.reset();
        store_.recordChunk(layout_.uid, {index_, chunkWritten_, chunkChecksum_});
        ++index_;
      }
    }
    return true;
  }

  std::string error;
  std::int64_t received = 0;

 private:
  ItemLayout layout_;
  ItemStorage& storage_;
  Store& store_;
  CURL* curl_;
  std::stop_token stop_;
  bool statusChecked_ = false;
  // Chunks are numbered from 1; a value above totalChunks means the file is full.
  std::int64_t index_ = 1;
  // Null between chunks, so take opens the next one only when there are bytes for it.
  std::unique_ptr<ChunkSink> sink_;
  std::uint32_t chunkChecksum_ = 0;
  std::int64_t chunkWritten_ = 0;
};

}  // namespace

PullFetcher::PullFetcher(Store& store, ItemStorage& storage, PullOptions options, std::shared_ptr<spdlog::logger> log)
    : store_(store), storage_(storage), options_(std::move(options)), log_(std::move(log)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

// The caller must keep the returned list until the transfer is over, because curl uses it without
// copying it.
kernel::CurlList PullFetcher::reach(CURL* curl) const {
  if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
  curl_slist* list = nullptr;
  for (const std::string& entry : options_.connectTo) list = curl_slist_append(list, entry.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, list);
  return kernel::CurlList(list);
}

PullFetcher::~PullFetcher() {
  std::map<std::string, std::jthread> threads;
  {
    // The threads are moved out so that the joins happen without the mutex, which run needs to
    // clear its running_ entry; joining under the lock would deadlock.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // All are told to stop before the first join, so they wind down together.
  for (auto& [uid, thread] : threads) thread.request_stop();
  // The jthreads join as the map goes.
}

// An empty result means the link may be fetched; otherwise it is the reason for refusing.
std::string PullFetcher::refusal(const std::string& link) const {
  kernel::CurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, link.c_str(), 0) != CURLUE_OK) return "The link is not a URL";
  std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return "The link must be an http or https address";
  std::string host = util::asciiLower(urlPart(url.get(), CURLUPART_HOST));
  for (const std::string& allowed : options_.allowedHosts) {
    if (allowed == host) return "";
    // An entry with a leading dot covers the domain and its subdomains: ".example" matches
    // "example" and "files.example" but not "badexample". Entries are compared as they stand, so
    // they must be lower case.
    if (allowed.size() > 1 && allowed.front() == '.' &&
        (host == allowed.substr(1) ||
         (host.size() > allowed.size() && host.compare(host.size() - allowed.size(), allowed.size(), allowed) == 0)))
      return "";
  }
  return options_.allowedHosts.empty() ? "This service does not fetch uploads (pull mode is off)"
                                       : "This service does not fetch from " + host;
}

void PullFetcher::start(const Upload& upload, const std::string& link) {
  std::lock_guard lock(mutex_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!running_[it->first]) {
      running_.erase(it->first);
      it = threads_.erase(it);  // finished: the join is immediate
    } else {
      ++it;
    }
  }
  running_[upload.uid] = true;
  // The thread gets its own copies of upload and link, since the caller's may be gone before it
  // finishes.
  threads_[upload.uid] = std::jthread([this, upload, link](std::stop_token stop) { run(stop, upload, link); });
}

bool PullFetcher::active(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  auto it = running_.find(uid);
  return it != running_.end() && it->second;
}

void PullFetcher::run(std::stop_token stop, Upload upload, std::string link) {
  std::string problem;
  try {
    download(stop, upload, link);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  // Success leaves the upload's state alone; the recorded chunks are the result.
  if (problem.empty()) {
    log_->info("event=pull_stored uid={} size={}", upload.uid, upload.fileSize);
  } else {
    log_->warn("event=pull_failed uid={} error=\"{}\"", upload.uid, problem);
    store_.markFailed(upload.uid, "The service could not download the file: " + problem);
  }
  {
    // Cleared after markFailed, so once active returns false a failure is already in the store.
    std::lock_guard lock(mutex_);
    running_[upload.uid] = false;
  }
  // Skipped when stopping, as the destructor would have to wait for the request, up to its
  // 15-second timeout.
  if (!stop.stop_requested())
    report(link, problem.empty() ? "" : "The service could not download the file: " + problem);
}

void PullFetcher::download(std::stop_token stop, const Upload& upload, const std::string& link) {
  kernel::CurlEasy curl(curl_easy_init());
  if (!curl) throw std::runtime_error("libcurl is not available");
  std::string url = link + "/download";
  PullWriter writer(upload, storage_, store_, curl.get(), stop);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);  // a redirect could lead outside the allowed hosts
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "qvn-service pull");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // Gives up after 120 seconds below 1 byte per second. There is no limit on the total time, so a
  // large file may take as long as it needs.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &PullWriter::onData);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &writer);
  // Without this curl never calls onProgress, and a stop request would go unnoticed.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &PullWriter::onProgress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &writer);
  const auto connectTo = reach(curl.get());
  log_->info("event=pull_started uid={} size={}", upload.uid, upload.fileSize);
  CURLcode rc = curl_easy_perform(curl.get());
  // Comes before the curl code, which would only say that writing failed or was aborted.
  if (!writer.error.empty()) throw std::runtime_error(writer.error);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Catches an error answer without a body, for which take never ran.
  if (status != 200) throw std::runtime_error("the sharing server answered HTTP " + std::to_string(status));
  // Catches a body that ended early without curl noticing, as when the server announced no length.
  if (writer.received != upload.fileSize)
    throw std::runtime_error("received " + std::to_string(writer.received) + " of " + std::to_string(upload.fileSize) +
                             " bytes");
}

// Made once and not retried; the result is only logged. An empty JSON object tells the link of
// success, a message of failure.
void PullFetcher::report(const std::string& link, const std::string& message) {
  kernel::CurlEasy curl(curl_easy_init());
  if (!curl) return;
  std::string url = link + "/shutdown";
  nlohmann::json body = nlohmann::json::object();
  if (!message.empty()) body["message"] = message;
  std::string text = body.dump();
  kernel::CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // curl does not copy the body, so text must live until the request is done.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  const auto connectTo = reach(curl.get());
  // Discards the reply, which curl would otherwise print to standard output.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
  CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  log_->info("event=pull_reported link_status={} error=\"{}\" reported_failure={}", status,
             rc == CURLE_OK ? "" : curl_easy_strerror(rc), message.empty() ? "no" : "yes");
}

}  // namespace qvn::service
