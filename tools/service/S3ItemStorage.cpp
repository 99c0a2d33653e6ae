/*
 * Keeps each item as one object of an S3-compatible store and maps the chunked upload onto an S3
 * multipart upload. begin opens the multipart upload and hands out one pre-signed URL per chunk;
 * complete later compares the parts the store lists with the layout, joins them, and has
 * checkChecksums read the result back. No progress is remembered between calls, so the methods ask
 * the store again what exists for a key. Downloads go through S3ItemSource, which reads the object
 * in large windows, or through a pre-signed URL when redirects are enabled.
 */
#include "tools/service/S3ItemStorage.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "bases/crypto/Crc32c.hpp"
#include "bases/util/AsciiText.hpp"
#include "tools/service/LocalItemStorage.hpp"

namespace qvn::service {

namespace {

// Sequential readers (downloads) are served from one ranged GET per window instead of one per read.
constexpr std::size_t READ_WINDOW = 8 * 1024 * 1024;

// ETags may come with or without surrounding quotes, so both sides of a comparison pass through
// here: "abc" in quotes and bare abc become equal.
std::string unquoted(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// The client's CRC-32C of chunk `index` in its commit, when it sent one.
std::optional<std::uint32_t> reportedChecksum(const nlohmann::json& responses, std::int64_t index) {
  // Chunk numbers start at 1 while the array starts at 0, so chunk 3 is responses[2]. Anything
  // unusable yields no value, which means "nothing to compare" and not an error.
  if (!responses.is_array() || index < 1 || static_cast<std::size_t>(index) > responses.size()) return std::nullopt;
  const auto& reply = responses[static_cast<std::size_t>(index - 1)];
  if (!reply.is_object() || !reply.contains("checksum")) return std::nullopt;
  const auto& value = reply["checksum"];
  try {
    // The checksum may be a JSON number or a decimal string. Other types make get<std::string>()
    // throw, which the catch turns into no value.
    unsigned long long number =
        value.is_number_unsigned() ? value.get<unsigned long long>() : std::stoull(value.get<std::string>());
    if (number > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Looks the ETag up under both spellings, since JSON keys are case-sensitive; the first one that
// holds a string wins.
std::optional<std::string> reportedEtag(const nlohmann::json& responses, std::int64_t index) {
  if (!responses.is_array() || index < 1 || static_cast<std::size_t>(index) > responses.size()) return std::nullopt;
  const auto& reply = responses[static_cast<std::size_t>(index - 1)];
  for (const char* name : {"etag", "ETag"})
    if (reply.is_object() && reply.contains(name) && reply[name].is_string()) return reply[name].get<std::string>();
  return std::nullopt;
}

// Holds one window of the object in memory and refills it whenever a read falls outside. It keeps
// a reference to the storage's client, so it must not outlive the S3ItemStorage that opened it.
class S3ItemSource final : public ItemSource {
 public:
  S3ItemSource(const s3::S3Client& client, std::string key, std::int64_t size)
      : client_(client), key_(std::move(key)), size_(size) {}

  std::int64_t size() const override { return size_; }

  // Returns at most what is left in the current window, so a short count does not mean the end of
  // the item; only 0 does, for a non-zero length and a valid offset. With a window covering the
  // first 8 MiB, a read of 1000 bytes that starts 100 bytes before its end returns 100, and the
  // next call fetches the following window.
  std::size_t read(std::int64_t offset, char* buffer, std::size_t length) override {
    if (offset < 0 || offset >= size_ || length == 0) return 0;
    if (offset < windowStart_ || offset >= windowStart_ + static_cast<std::int64_t>(window_.size())) fill(offset);
    std::size_t from = static_cast<std::size_t>(offset - windowStart_);
    std::size_t count = std::min(length, window_.size() - from);
    std::memcpy(buffer, window_.data() + from, count);
    return count;
  }

 private:
  void fill(std::int64_t offset) {
    // HTTP ranges include their last byte, hence the -1. For a 10 MiB item read at 8 MiB, last is
    // 10 MiB - 1 and exactly 2 MiB are expected.
    std::int64_t last = std::min<std::int64_t>(size_, offset + static_cast<std::int64_t>(READ_WINDOW)) - 1;
    window_.clear();
    windowStart_ = offset;
    try {
      client_.getObject(key_, s3::ByteRange{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(last)},
                        [&](const char* data, std::size_t n) {
                          window_.append(data, n);
                          return window_.size() <= READ_WINDOW;
                        });
    } catch (const std::exception& e) {
      // An emptied window contains no offset, so a retry after a failure fetches again instead of
      // serving partial data.
      window_.clear();
      throw StorageError(std::string("Reading the item from the store failed: ") + e.what());
    }
    if (window_.size() != static_cast<std::size_t>(last - offset + 1)) {
      window_.clear();
      throw StorageError("The store returned a short range of the item");
    }
  }

  const s3::S3Client& client_;
  std::string key_;
  std::int64_t size_;
  std::string window_;
  std::int64_t windowStart_ = 0;
};

}  // namespace

void parseStorageUrl(const std::string& url, S3StorageOptions& options) {
  const std::string scheme = "s3://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("The storage must be s3://bucket[/prefix]");
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string bucket = rest.substr(0, slash);
  bool validBucket = bucket.size() >= 3 && bucket.size() <= 63 &&
                     bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos;
  if (!validBucket) throw std::invalid_argument("The bucket name \"" + bucket + "\" is not a valid S3 bucket name");
  options.location.bucket = bucket;
  if (slash != std::string::npos) {
    std::string prefix = rest.substr(slash + 1);
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    options.keyPrefix = prefix;
  }
}

S3ItemStorage::S3ItemStorage(S3StorageOptions options) : options_(std::move(options)), client_(options_.location) {}

// Every object key is built here, so the id check runs before an upload id becomes part of a key.
std::string S3ItemStorage::keyOf(const std::string& uid) const {
  if (!isSafeUploadId(uid)) throw StorageError("Invalid upload id");
  return options_.keyPrefix + uid;
}

std::string S3ItemStorage::multipartOf(const std::string& uid) {
  // Asked of the store each time, not remembered: another instance may have completed or aborted it.
  auto ids = client_.listMultipartUploads(keyOf(uid));
  return ids.empty() ? std::string() : ids.back();
}

// Only opens the upload and signs URLs; no item data moves. The preferred method is ignored
// because part uploads are PUTs. endpoints[k - 1] belongs to part k, as S3 numbers parts from 1.
ChunkTargets S3ItemStorage::begin(const ItemLayout& layout, const std::string&) {
  // A single chunk is also the last part, which S3 allows to be smaller, so the minimum applies
  // only from two chunks on.
  if (layout.totalChunks > 1 && layout.chunkSize < MIN_PART_SIZE)
    throw StorageError("Chunks for the object store must be at least 5 MiB");
  if (layout.totalChunks > 10000) throw StorageError("The object store takes at most 10000 chunks");
  std::string key = keyOf(layout.uid);
  ChunkTargets targets{"PUT", {}};
  try {
    std::string id = client_.createMultipartUpload(key);
    for (std::int64_t k = 1; k <= layout.totalChunks; ++k)
      targets.endpoints.push_back(client_.presignUploadPart(key, id, static_cast<int>(k), options_.partUrlLifetime));
  } catch (const StorageError&) {
    throw;
  } catch (const std::exception& e) {
    throw StorageError(std::string("The object store refused the upload: ") + e.what());
  }
  return targets;
}

std::unique_ptr<ChunkSink> S3ItemStorage::openChunk(const ItemLayout&, std::int64_t) {
  throw StorageError("Chunks of this upload go to the object store directly");
}

// Records carry checksum 0 as a filler, so callers cannot compare it with a real CRC. An item with
// neither a multipart upload nor an object of the expected size gives an empty list.
std::optional<std::vector<ChunkRecord>> S3ItemStorage::storedChunks(const ItemLayout& layout) {
  std::vector<ChunkRecord> records;
  try {
    std::string id = multipartOf(layout.uid);
    if (id.empty()) {
      // Completed already: the object holds every chunk.
      auto info = client_.headObject(keyOf(layout.uid));
      if (info && static_cast<std::int64_t>(info->size) == layout.fileSize)
        for (std::int64_t k = 1; k <= layout.totalChunks; ++k) records.push_back({k, layout.chunkLength(k), 0});
      return records;
    }
    for (const auto& part : client_.listParts(keyOf(layout.uid), id))
      records.push_back({part.number, static_cast<std::int64_t>(part.size), 0});
  } catch (const std::exception& e) {
    throw StorageError(std::string("Listing the chunks in the object store failed: ") + e.what());
  }
  return records;
}

// Everything that can be checked from the part list is checked before the parts are joined,
// because joining ends the multipart upload and its parts can no longer be replaced one by one.
// The content check follows, since it needs the finished object.
void S3ItemStorage::complete(const ItemLayout& layout, const nlohmann::json& uploadResponses) {
  std::string key = keyOf(layout.uid);
  std::string id;
  std::vector<s3::UploadedPart> parts;
  try {
    id = multipartOf(layout.uid);
    if (id.empty()) {
      auto info = client_.headObject(key);
      if (info && static_cast<std::int64_t>(info->size) == layout.fileSize) return;  // a repeated commit
      throw StorageError("The object store has no upload for this item");
    }
    parts = client_.listParts(key, id);
  } catch (const StorageError&) {
    throw;
  } catch (const std::exception& e) {
    throw StorageError(std::string("Listing the chunks in the object store failed: ") + e.what());
  }
  // The loop below relies on ascending numbers: part k must then sit at index k - 1. If the store
  // has parts 1 and 3, step k = 2 finds number 3 and reports chunk 2 as missing.
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  for (std::int64_t k = 1; k <= layout.totalChunks; ++k) {
    if (static_cast<std::int64_t>(parts.size()) < k || parts[k - 1].number != k)
      throw StorageError("Chunk " + std::to_string(k) + " is missing");
    const auto& part = parts[k - 1];
    if (static_cast<std::int64_t>(part.size) != layout.chunkLength(k))
      throw StorageError("Chunk " + std::to_string(k) + " has " + std::to_string(part.size) + " bytes, expected " +
                         std::to_string(layout.chunkLength(k)));
    auto etag = reportedEtag(uploadResponses, k);
    if (etag && unquoted(*etag) != unquoted(part.etag))
      throw StorageError("Chunk " + std::to_string(k) + " in the store is not the one the client sent");
  }
  // The loop has proved parts 1 to totalChunks present, so a different count can only mean
  // additional parts, which completing would append to the item.
  if (static_cast<std::int64_t>(parts.size()) != layout.totalChunks)
    throw StorageError("The store holds more chunks than the item has");
  try {
    client_.completeMultipartUpload(key, id, parts);
  } catch (const std::exception& e) {
    throw StorageError(std::string("Completing the item in the object store failed: ") + e.what());
  }
  checkChecksums(layout, uploadResponses);
}

// The calling thread and its helpers take part numbers from a shared counter, and the findings are
// judged once all have finished. Whatever fails, the object is removed before the error is raised;
// the multipart upload is gone by then too, so the client has to upload the item again.
void S3ItemStorage::checkChecksums(const ItemLayout& layout, const nlohmann::json& uploadResponses) {
  // Each part is read back by a ranged GET of its own, several at once, so that the commit (which waits
  // for this) is bound by the store's read rate rather than by one connection's.
  const std::string key = keyOf(layout.uid);
  const std::int64_t parts = layout.totalChunks;
  std::atomic<std::int64_t> next{1};
  std::atomic<std::int64_t> total{0};
  std::mutex mutex;
  std::optional<std::int64_t> mismatch;  // the lowest mismatching part
  std::optional<std::int64_t> shortPart;
  std::exception_ptr failure;
  auto verifyPart = [&](std::int64_t index) {
    const std::int64_t length = layout.chunkLength(index);
    // An empty chunk has no valid byte range: first + length - 1 would lie before first.
    if (length <= 0) return;
    const std::int64_t first = layout.chunkOffset(index);
    std::int64_t received = 0;
    std::uint32_t crc = 0;
    client_.getObject(key,
                      s3::ByteRange{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(first + length - 1)},
                      [&](const char* data, std::size_t n) {
                        if (received + static_cast<std::int64_t>(n) > length) return false;  // not the range asked
                        // The running CRC is passed back in, so the pieces of one part add up to a
                        // single checksum however the transfer splits them.
                        crc = crypto::crc32c(std::string_view(data, n), crc);
                        received += static_cast<std::int64_t>(n);
                        return true;
                      });
    total += received;
    std::lock_guard lock(mutex);
    if (received != length) {
      if (!shortPart || index < *shortPart) shortPart = index;
      return;
    }
    // A chunk without a reported checksum is checked for length only. Parts finish in any order,
    // so keeping the lowest index makes the error name the first bad chunk.
    auto expected = reportedChecksum(uploadResponses, index);
    if (expected && *expected != crc && (!mismatch || index < *mismatch)) mismatch = index;
  };
  auto worker = [&] {
    for (std::int64_t index = next++; index <= parts; index = next++) {
      try {
        verifyPart(index);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
        next = parts + 1;  // the others stop after their current part
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    // verifyConnections must be at least 1, as std::clamp needs its upper bound no lower than its
    // lower one. With 3 parts and 8 connections, count is 3: two helper threads plus the calling
    // thread.
    const std::int64_t count = std::clamp<std::int64_t>(parts, 1, options_.verifyConnections);
    for (std::int64_t w = 1; w < count; ++w) workers.emplace_back(worker);
    // Leaving this block joins the helpers, so the results below can be read without the mutex.
    worker();
  }
  std::optional<s3::ObjectInfo> info;
  if (!failure) {
    try {
      info = client_.headObject(key);  // a longer object than its parts would pass the ranged reads
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    remove(layout.uid);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      throw StorageError(std::string("Reading the item back from the object store failed: ") + e.what());
    }
  }
  const std::int64_t stored = info ? static_cast<std::int64_t>(info->size) : 0;
  if (shortPart || stored != layout.fileSize) {
    remove(layout.uid);
    throw StorageError("The stored item has " + std::to_string(shortPart ? total.load() : stored) +
                       " bytes, expected " + std::to_string(layout.fileSize));
  }
  if (mismatch) {
    remove(layout.uid);
    throw StorageError("Checksum mismatch for chunk " + std::to_string(*mismatch));
  }
}

// The size is taken once from the object's metadata and bounds all later reads of the source.
std::unique_ptr<ItemSource> S3ItemStorage::open(const std::string& uid) {
  std::string key = keyOf(uid);
  std::optional<s3::ObjectInfo> info;
  try {
    info = client_.headObject(key);
  } catch (const std::exception& e) {
    throw StorageError(std::string("The object store cannot be reached: ") + e.what());
  }
  if (!info) throw StorageError("The item is gone from the object store");
  return std::make_unique<S3ItemSource>(client_, key, static_cast<std::int64_t>(info->size));
}

std::optional<std::string> S3ItemStorage::downloadUrl(const std::string& uid, const std::string& fileName) {
  if (!options_.redirectDownloads) return std::nullopt;
  // The filename*= form carries a percent-encoded UTF-8 name, so names with spaces or non-ASCII
  // letters fit into the header.
  std::string disposition = "attachment; filename*=UTF-8''" + util::percentEncode(fileName);
  return client_.presignGet(keyOf(uid), options_.downloadUrlLifetime, disposition);
}

void S3ItemStorage::remove(const std::string& uid) {
  std::string key = keyOf(uid);
  try {
    // Unfinished multipart uploads are not objects, so deleting the key would leave their parts
    // stored. All of them are aborted, not just the one multipartOf would pick.
    for (const auto& id : client_.listMultipartUploads(key)) client_.abortMultipartUpload(key, id);
    client_.deleteObject(key);
  } catch (const std::exception& e) {
    throw StorageError(std::string("Removing the item from the object store failed: ") + e.what());
  }
}

}  // namespace qvn::service
