#pragma once
// HTTP-path decryptor: the body is bare ciphertext cut into blocks of the chunk size; each block's tag
// comes from the tag map, filled up front (upload mode) or fetched in batches as blocks arrive.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "bases/e2ee/StreamDecryptor.hpp"
#include "bases/e2ee/TagEntry.hpp"
#include "bases/e2ee/WebRTCStreamHandler.hpp"
#include "bases/p2p/E2EEContext.hpp"

namespace qvn {

// (first index, count) → the tags the server holds in that range.
using TagFetcher = std::function<std::vector<TagEntry>(std::uint64_t start, std::uint64_t count)>;

class HTTPStreamDecryptor : public WebRTCStreamHandler {
 public:
  static constexpr std::uint64_t TAG_BATCH_SIZE = 100;

  // startIndex is the block the body begins with; fetcher may be empty when all tags are given.
  HTTPStreamDecryptor(const E2EEContext& context, std::uint64_t startIndex, TagFetcher fetcher,
                      const std::vector<TagEntry>& knownTags = {});

  // Plaintext of every block completed by this piece (possibly none).
  Bytes processChunk(ByteView chunk) override;
  // Plaintext of the last, shorter block when bytes remain.
  Bytes flush() override;

  std::uint64_t currentIndex() const { return index_; }
  std::uint64_t chunkSize() const { return chunkSize_; }
  std::size_t knownTagCount() const { return tags_.size(); }

 private:
  void addTags(const std::vector<TagEntry>& entries);
  const Bytes* tagFor(std::uint64_t index);
  void decryptBlock(ByteView block, const char* missingPrefix, Bytes& output);

  StreamDecryptor decryptor_;
  std::uint64_t chunkSize_;
  Bytes buffer_;
  std::uint64_t index_;
  TagFetcher fetcher_;
  std::map<std::uint64_t, Bytes> tags_;
};

}  // namespace qvn
