#pragma once
// The upload routes: the signed announcement and end, the chunk endpoints (streamed into the
// storage), the commit with the encryption data, the readiness check, pull uploads, and the
// sweeper that removes expired items. Serving the stored items is ItemRoutes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "tools/service/FaultSwitches.hpp"
#include "tools/service/HttpServer.hpp"
#include "tools/service/ItemStorage.hpp"
#include "tools/service/PullFetcher.hpp"
#include "tools/service/RequestSignature.hpp"
#include "tools/service/Store.hpp"
#include "tools/service/UploadContexts.hpp"

namespace qvn::service {

struct UploadConfig {
  std::string publicUrl;
  std::int64_t quotaBytes = std::int64_t(10) << 30;   // per account, over its live uploads
  std::int64_t maxItemBytes = std::int64_t(5) << 30;  // one upload
  std::string chunkMethod = "POST";                   // or "PUT": the form chunks are sent in
  std::int64_t chunkSize = 0;                         // 0: by the file's size
  std::vector<std::string> pullHosts;                 // hosts pull uploads may be fetched from
  std::int64_t hourSeconds = 3600;                    // a retention hour; tests shorten it
  std::int64_t abandonedHours = 24;                   // an upload never ended is removed this much later
  std::int64_t allowedSkew = 300;
};

constexpr std::int64_t MAX_CHUNK_SIZE = std::int64_t(256) << 20;

// The chunk size for a file: grows with the size so that the count stays moderate (4 MiB up to
// 500 MiB, doubling at 2, 8, 32, 128 and 512 GiB, at most 256 MiB). A small file is one chunk.
std::int64_t chunkSizeFor(std::int64_t fileSize);
// "YYYY_MM_DD-HH_MM" in UTC, the link's "until".
std::string untilText(std::int64_t unixSeconds);

class UploadService {
 public:
  UploadService(UploadConfig config, Store& store, ItemStorage& storage, const KeyPair& endorsement,
                UploadContexts contexts, FaultSwitches& faults, std::shared_ptr<spdlog::logger> log);

  // The answer for an upload route, or nullopt when the request is not one.
  std::optional<Response> handle(const Request& request);
  // The receiver of a chunk request's body, or nullptr when the request is not one.
  std::unique_ptr<BodyReceiver> streamRoute(const Request& request);
  // Removes the uploads and items whose time is up, bytes first.
  void sweep();

  std::function<std::int64_t()> clock;

 private:
  Response announce(const Request& request);
  Response end(const Request& request);
  Response valid(const Request& request);
  Response commit(const Request& request);
  std::string link(const Upload& upload) const;
  std::int64_t retentionSeconds(const std::string& name) const;
  // nullopt when every chunk is there with the right size; otherwise what is wrong.
  std::optional<std::string> incomplete(const Upload& upload);

  UploadConfig config_;
  Store& store_;
  ItemStorage& storage_;
  SessionTokens tokens_;
  RequestSignature signatures_;
  UploadContexts contexts_;
  FaultSwitches& faults_;
  std::shared_ptr<spdlog::logger> log_;
  PullFetcher pulls_;
};

}  // namespace qvn::service
