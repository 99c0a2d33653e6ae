#pragma once
// Items as objects of an S3-compatible store. Each upload is one multipart upload whose parts are
// the chunks: the client PUTs them straight to pre-signed part URLs, the commit completes the
// upload after checking every part's size, and the service then reads every part back once (ranged
// GETs, several at a time) to check its CRC-32C against the one the client computed. The store is the only record of an
// upload in progress, so any service instance can complete what another began.
#include <chrono>
#include <string>

#include "tools/service/ItemStorage.hpp"
#include "tools/service/s3/S3Client.hpp"

namespace qvn::service {

struct S3StorageOptions {
  s3::StoreLocation location;
  std::string keyPrefix = "items/";
  std::chrono::seconds partUrlLifetime{7 * 24 * 3600};  // the longest SigV4 allows
  std::chrono::seconds downloadUrlLifetime{3600};
  bool redirectDownloads = false;  // hand out pre-signed GETs instead of streaming through the service
  int verifyConnections = 8;       // parts read back at once by the commit's checksum check
};

// s3://bucket or s3://bucket/prefix/ into bucket and key prefix; raises std::invalid_argument.
void parseStorageUrl(const std::string& url, S3StorageOptions& options);

class S3ItemStorage final : public ItemStorage {
 public:
  // S3 refuses parts below this size, the last one excepted.
  static constexpr std::int64_t MIN_PART_SIZE = 5 * 1024 * 1024;

  explicit S3ItemStorage(S3StorageOptions options);

  ChunkTargets begin(const ItemLayout& layout, const std::string& preferredMethod) override;
  std::int64_t minimumChunkSize() const override { return MIN_PART_SIZE; }
  bool receivesChunks() const override { return false; }
  std::unique_ptr<ChunkSink> openChunk(const ItemLayout& layout, std::int64_t index) override;
  std::optional<std::vector<ChunkRecord>> storedChunks(const ItemLayout& layout) override;
  void complete(const ItemLayout& layout, const nlohmann::json& uploadResponses) override;
  std::unique_ptr<ItemSource> open(const std::string& uid) override;
  std::optional<std::string> downloadUrl(const std::string& uid, const std::string& fileName) override;
  void remove(const std::string& uid) override;

  const s3::S3Client& client() const { return client_; }

 private:
  std::string keyOf(const std::string& uid) const;
  // The multipart upload of uid, or empty when it has none (finished, aborted, never begun).
  std::string multipartOf(const std::string& uid);
  void checkChecksums(const ItemLayout& layout, const nlohmann::json& uploadResponses);

  S3StorageOptions options_;
  s3::S3Client client_;
};

}  // namespace qvn::service
