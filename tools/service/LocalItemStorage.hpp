#pragma once
// Items as files in one directory of the data directory, named by their upload id. A new item is a
// sparse file of its final size; each chunk is written at its own offset, so chunks may arrive in
// any order and concurrently, and a complete item needs no assembly.
#include <string>

#include "tools/service/ItemStorage.hpp"

namespace qvn::service {

class LocalItemStorage final : public ItemStorage {
 public:
  // Creates the directory when needed; raises StorageError.
  explicit LocalItemStorage(std::string directory);

  ChunkTargets begin(const ItemLayout& layout, const std::string& preferredMethod) override;
  bool receivesChunks() const override { return true; }
  std::unique_ptr<ChunkSink> openChunk(const ItemLayout& layout, std::int64_t index) override;
  std::optional<std::vector<ChunkRecord>> storedChunks(const ItemLayout&) override { return std::nullopt; }
  void complete(const ItemLayout& layout, const nlohmann::json& uploadResponses) override;
  std::unique_ptr<ItemSource> open(const std::string& uid) override;
  std::optional<std::string> downloadUrl(const std::string&, const std::string&) override { return std::nullopt; }
  void remove(const std::string& uid) override;

  // The service's own chunk route for chunk index of uid, below its public URL.
  static std::string chunkPath(const std::string& uid, std::int64_t index);

 private:
  std::string pathOf(const std::string& uid) const;
  std::string directory_;
};

// Upload ids name files: letters, digits, "-" and "_", 1 to 64 of them.
bool isSafeUploadId(const std::string& uid);

}  // namespace qvn::service
