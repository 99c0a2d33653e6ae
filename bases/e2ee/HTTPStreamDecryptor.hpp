#pragma once
// HTTP-path decryptor: the body is bare ciphertext cut into blocks of the chunk size; each block's tag
// comes from the tag map, filled up front (upload mode) or fetched in batches as blocks arrive.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/crypto/AESGCMCipher.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/E2EEContext.hpp"
#include "bases/e2ee/TagEntry.hpp"
#include "bases/e2ee/WebRTCStreamHandler.hpp"

namespace qvn::e2ee {

// (first index, count) → the tags the server holds in that range. May be called on a thread of its
// own, one call at a time.
using TagFetcher = std::function<std::vector<TagEntry>(std::uint64_t start, std::uint64_t count)>;

class HTTPStreamDecryptor : public WebRTCStreamHandler {
 public:
  static constexpr std::uint64_t TAG_BATCH_SIZE = 100;

  // startIndex is the block the body begins with; fetcher may be empty when all tags are given.
  HTTPStreamDecryptor(const E2EEContext& context, std::uint64_t startIndex, TagFetcher fetcher,
                      const std::vector<TagEntry>& knownTags = {});
  ~HTTPStreamDecryptor() override;

  // Plaintext of every block completed by this piece (possibly none).
  crypto::Bytes processChunk(crypto::ByteView chunk) override;
  // Plaintext of the last, shorter block when bytes remain.
  crypto::Bytes flush() override;

  // The same without building a result: each plaintext block goes to sink, valid during the call only.
  using BlockSink = std::function<void(crypto::ByteView plaintext)>;
  void processChunkTo(crypto::ByteView chunk, const BlockSink& sink);
  void flushTo(const BlockSink& sink);

  // The same, handing over the buffer itself: the sink may exchange block for another buffer of
  // chunkSize() bytes (to keep the plaintext past the call without copying it).
  using BlockHandover = std::function<void(std::unique_ptr<std::uint8_t[]>& block, std::size_t length)>;
  void processChunkInto(crypto::ByteView chunk, const BlockHandover& handover);
  void flushInto(const BlockHandover& handover);

  std::uint64_t currentIndex() const { return index_; }
  std::uint64_t chunkSize() const { return chunkSize_; }
  std::size_t knownTagCount() const { return tags_.size(); }

 private:
  void addTags(const std::vector<TagEntry>& entries);
  void beginBlock();
  const crypto::Bytes* tagFor(std::uint64_t index);
  void finishBlock(const char* missingPrefix, const BlockHandover& handover);

  // The block cipher of the packed-AAD format, prepared once. Ciphertext is decrypted as it arrives
  // into the one block buffer and handed on only once the block's tag has checked.
  crypto::CryptoInterface crypto_;
  std::unique_ptr<crypto::AESGCMCipher> cipher_;
  crypto::Bytes nonceBase_;
  std::string fileName_;
  std::uint64_t fileSize_;
  std::uint64_t chunkSize_;
  std::unique_ptr<std::uint8_t[]> plain_;
  std::size_t filled_ = 0;
  bool blockOpen_ = false;
  std::uint64_t index_;
  TagFetcher fetcher_;
  std::map<std::uint64_t, crypto::Bytes> tags_;
  // The fetch for the current block, started when its first byte arrived (the server stores a tag
  // before it sends the block), so that the round trip overlaps the rest of the block.
  std::future<std::vector<TagEntry>> pending_;
};

}  // namespace qvn::e2ee
