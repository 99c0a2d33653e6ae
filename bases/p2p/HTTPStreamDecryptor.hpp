#pragma once
// HTTP-path decryptor: the body is bare ciphertext cut into blocks of the chunk size; each block's tag
// comes from the tag map, filled up front (upload mode) or fetched in batches as blocks arrive.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/CryptoInterface.hpp"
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

  // The same without building a result: each plaintext block goes to sink, valid during the call only.
  using BlockSink = std::function<void(ByteView plaintext)>;
  void processChunkTo(ByteView chunk, const BlockSink& sink);
  void flushTo(const BlockSink& sink);

  std::uint64_t currentIndex() const { return index_; }
  std::uint64_t chunkSize() const { return chunkSize_; }
  std::size_t knownTagCount() const { return tags_.size(); }

 private:
  void addTags(const std::vector<TagEntry>& entries);
  const Bytes* tagFor(std::uint64_t index);
  void decryptBlock(ByteView block, const char* missingPrefix, const BlockSink& sink);

  // The block cipher of the packed-AAD format, prepared once; plaintext lands in one reused buffer.
  CryptoInterface crypto_;
  std::unique_ptr<AESGCMCipher> cipher_;
  Bytes nonceBase_;
  std::string fileName_;
  std::uint64_t fileSize_;
  std::uint64_t chunkSize_;
  std::unique_ptr<std::uint8_t[]> plain_;
  Bytes buffer_;
  std::uint64_t index_;
  TagFetcher fetcher_;
  std::map<std::uint64_t, Bytes> tags_;
};

}  // namespace qvn
