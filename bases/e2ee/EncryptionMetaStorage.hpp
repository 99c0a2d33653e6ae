#pragma once
// In-memory tag store: stream id → (block index → Base64 tag). Shared by the thread that serves a
// download (saving) and the tags route (loading); every call is atomic and load is a snapshot.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bases/crypto/Bytes.hpp"
#include "bases/e2ee/TagEntry.hpp"

namespace qvn::e2ee {

class EncryptionMetaStorage {
 public:
  static constexpr const char* GLOBAL_STREAM = "global";

  // Replaces any tag already stored for the index.
  void save(const std::string& streamId, std::uint64_t index, crypto::ByteView tag);
  // In increasing index order; empty for an unknown stream.
  std::vector<TagEntry> load(const std::string& streamId) const;
  // The entries with start <= index < start + count, in increasing index order.
  std::vector<TagEntry> loadRange(const std::string& streamId, std::uint64_t start, std::uint64_t count) const;
  bool exists(const std::string& streamId) const;
  // How many tags the stream holds; 0 for an unknown stream.
  std::size_t count(const std::string& streamId) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::uint64_t, std::string>> streams_;
};

}  // namespace qvn::e2ee
