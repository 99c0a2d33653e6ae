/*
 * Keeps Base64 tags in a map per stream, with one mutex taken by each method, so a writer and
 * readers can work on different threads. Streams appear with their first saved tag, and the read
 * methods return copies that later saves do not change.
 */
#include "bases/e2ee/EncryptionMetaStorage.hpp"

#include "bases/crypto/Base64.hpp"

namespace qvn::e2ee {

void EncryptionMetaStorage::save(const std::string& streamId, std::uint64_t index, crypto::ByteView tag) {
  // Encoding happens before the lock is taken, which keeps the time other threads wait short.
  std::string encoded = crypto::base64Encode(tag);
  std::lock_guard lock(mutex_);
  streams_[streamId][index] = std::move(encoded);
}

std::vector<TagEntry> EncryptionMetaStorage::load(const std::string& streamId) const {
  std::lock_guard lock(mutex_);
  std::vector<TagEntry> entries;
  // Uses find because a lookup through operator[] would create the unknown stream.
  auto stream = streams_.find(streamId);
  if (stream == streams_.end()) return entries;
  entries.reserve(stream->second.size());
  for (const auto& [index, tag] : stream->second) entries.push_back({index, tag});
  return entries;
}

std::vector<TagEntry> EncryptionMetaStorage::loadRange(const std::string& streamId, std::uint64_t start,
                                                       std::uint64_t count) const {
  std::lock_guard lock(mutex_);
  std::vector<TagEntry> entries;
  auto stream = streams_.find(streamId);
  if (stream == streams_.end() || count == 0) return entries;
  // Saturate so that a huge count does not wrap around.
  std::uint64_t end = start + count < start ? UINT64_MAX : start + count;
  // Starts at the first stored index not below start, so gaps are skipped: with 4, 5 and 7 stored,
  // start 5 and count 3 give end 8 and return 5 and 7.
  for (auto it = stream->second.lower_bound(start); it != stream->second.end() && it->first < end; ++it)
    entries.push_back({it->first, it->second});
  return entries;
}

bool EncryptionMetaStorage::exists(const std::string& streamId) const {
  std::lock_guard lock(mutex_);
  return streams_.count(streamId) != 0;
}

std::size_t EncryptionMetaStorage::count(const std::string& streamId) const {
  std::lock_guard lock(mutex_);
  auto stream = streams_.find(streamId);
  return stream == streams_.end() ? 0 : stream->second.size();
}

}  // namespace qvn::e2ee
