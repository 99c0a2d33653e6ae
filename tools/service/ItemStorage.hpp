#pragma once
// Where uploaded bytes live, behind an interface so that an object store can take the local
// directory's place. A store either receives the chunks through the service's own chunk routes
// (openChunk) or hands out absolute chunk endpoints (pre-signed part uploads) that the client sends
// to directly; downloads are streamed from open() or redirected to downloadUrl().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/service/Store.hpp"

namespace qvn::service {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cut of one item into chunks: chunk k (1-based) starts at (k - 1) * chunkSize.
struct ItemLayout {
  std::string uid;
  std::int64_t fileSize = 0;
  std::int64_t chunkSize = 0;
  std::int64_t totalChunks = 0;

  std::int64_t chunkOffset(std::int64_t index) const { return (index - 1) * chunkSize; }
  std::int64_t chunkLength(std::int64_t index) const;
  static ItemLayout of(const Upload& upload) {
    return {upload.uid, upload.fileSize, upload.chunkSize, upload.totalChunks};
  }
};

// Chunks for the client: the method ("POST" or "PUT") and one endpoint per chunk, each a path
// below the service's public URL or an absolute URL.
struct ChunkTargets {
  std::string method;
  std::vector<std::string> endpoints;
};

// Receives one chunk's bytes as they arrive. Dropping it without finish() abandons the attempt:
// nothing of it counts, and a later attempt for the same chunk overwrites what it left.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void write(std::string_view bytes) = 0;  // raises StorageError
  virtual void finish() = 0;                       // raises StorageError
};

// A stored item, read from any offset.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  virtual std::int64_t size() const = 0;
  // Up to length bytes from offset into buffer; returns how many (0 at the end). Raises StorageError.
  virtual std::size_t read(std::int64_t offset, char* buffer, std::size_t length) = 0;
  // A descriptor the HTTP server may send from directly (sendfile), or -1. Stays owned here.
  virtual int fileDescriptor() const { return -1; }
};

class ItemStorage {
 public:
  virtual ~ItemStorage() = default;

  // Makes room for a new item and names where its chunks go; preferredMethod is the service's
  // configured form ("POST" or "PUT"), which a store may override.
  virtual ChunkTargets begin(const ItemLayout& layout, const std::string& preferredMethod) = 0;
  // The smallest chunk the store takes when an item has more than one (S3 parts: 5 MiB).
  virtual std::int64_t minimumChunkSize() const { return 0; }
  // True when chunks come through the service's chunk routes (openChunk); false when the client
  // sends them to the absolute endpoints of begin().
  virtual bool receivesChunks() const = 0;
  // The sink for one chunk of an item begun before; raises StorageError.
  virtual std::unique_ptr<ChunkSink> openChunk(const ItemLayout& layout, std::int64_t index) = 0;
  // The chunks the store itself holds (an object store's parts), or nullopt when the service's
  // own chunk records are what counts.
  virtual std::optional<std::vector<ChunkRecord>> storedChunks(const ItemLayout& layout) = 0;
  // Makes the complete item durable and readable; uploadResponses are the client's chunk replies
  // from its commit (an object store's part tags), possibly empty. Raises StorageError.
  virtual void complete(const ItemLayout& layout, const nlohmann::json& uploadResponses) = 0;
  // The stored item; raises StorageError when it is gone.
  virtual std::unique_ptr<ItemSource> open(const std::string& uid) = 0;
  // An address the bytes can be fetched from directly for a while (a pre-signed GET), or nullopt
  // to stream them through the service.
  virtual std::optional<std::string> downloadUrl(const std::string& uid, const std::string& fileName) = 0;
  // Removes the item's bytes, finished or not; no error when there are none.
  virtual void remove(const std::string& uid) = 0;
};

inline std::int64_t ItemLayout::chunkLength(std::int64_t index) const {
  if (index < 1 || index > totalChunks) return 0;
  if (index < totalChunks) return chunkSize;
  return fileSize - chunkOffset(index);
}

}  // namespace qvn::service
