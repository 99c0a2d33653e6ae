/*
 * Decrypts a stream of ciphertext pieces of any size, one AES-GCM block at a time. processChunkTo
 * cuts the input into full blocks, holding an incomplete one in buffer_, and flushTo handles the
 * shorter tail once the input has ended. Both go through decryptBlock, which finds the tag,
 * derives nonce and AAD from the running index_ and passes the plaintext to the sink. Bytes must
 * arrive in order from startIndex, because index_ is the sole link between a block and its tag.
 */
#include "bases/p2p/HTTPStreamDecryptor.hpp"

#include <stdexcept>

#include "bases/crypto/Base64.hpp"
#include "bases/e2ee/CryptoHelper.hpp"

namespace qvn {

HTTPStreamDecryptor::HTTPStreamDecryptor(const E2EEContext& context, std::uint64_t startIndex, TagFetcher fetcher,
                                         const std::vector<TagEntry>& knownTags)
    : cipher_(crypto_.createAESGCM(context.contentKey)),
      nonceBase_(context.nonceBase),
      fileName_(context.filename),
      fileSize_(context.filesize),
      chunkSize_(context.chunkSize),
      index_(startIndex),
      fetcher_(std::move(fetcher)) {
  // With a size of zero, processChunkTo would take zero bytes per round and never finish.
  if (chunkSize_ == 0) throw std::invalid_argument("E2EE chunk size must be positive");
  plain_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize_);
  addTags(knownTags);
  buffer_.reserve(chunkSize_);
}

void HTTPStreamDecryptor::addTags(const std::vector<TagEntry>& entries) {
  for (const auto& entry : entries) tags_[entry.chunkIndex] = base64Decode(entry.tag);
}

const Bytes* HTTPStreamDecryptor::tagFor(std::uint64_t index) {
  auto found = tags_.find(index);
  // One fetch at index 200 asks for tags 200 to 299, so the following lookups are served from the
  // map. An index still absent after the fetch gives null, which decryptBlock turns into an
  // exception.
  if (found == tags_.end() && fetcher_) {
    addTags(fetcher_(index, TAG_BATCH_SIZE));
    found = tags_.find(index);
  }
  return found == tags_.end() ? nullptr : &found->second;
}

void HTTPStreamDecryptor::decryptBlock(ByteView block, const char* missingPrefix, const BlockSink& sink) {
  const Bytes* tag = tagFor(index_);
  if (!tag) throw std::runtime_error(std::string(missingPrefix) + std::to_string(index_));
  std::uint8_t nonce[CryptoHelper::NONCE_LENGTH];
  CryptoHelper::writeNonce(nonceBase_, index_, nonce);
  const Bytes aad = CryptoHelper::buildAAD(fileName_, fileSize_, index_, true);
  cipher_->openDetached(ByteView(nonce, sizeof nonce), block, *tag, aad, plain_.get());
  // A tag is needed once; dropping it keeps the map as small as the batch in flight.
  tags_.erase(index_);
  ++index_;
  sink(ByteView(plain_.get(), block.size()));
}

void HTTPStreamDecryptor::processChunkTo(ByteView chunk, const BlockSink& sink) {
  std::size_t offset = 0;
  while (offset < chunk.size()) {
    // With a chunk size of 4, pieces of 3 and 6 bytes go as follows: 3 are buffered, 1 completes
    // that block, 4 are decrypted directly and 1 stays buffered.
    const std::size_t want = chunkSize_ - buffer_.size();
    const std::size_t take = std::min(want, chunk.size() - offset);
    if (buffer_.empty() && take == chunkSize_) {
      // A whole block straight from the input, without copying it into the buffer.
      decryptBlock(chunk.subview(offset, take), "Missing tag for chunk ", sink);
    } else {
      buffer_.insert(buffer_.end(), chunk.begin() + offset, chunk.begin() + offset + take);
      if (buffer_.size() == chunkSize_) {
        decryptBlock(buffer_, "Missing tag for chunk ", sink);
        buffer_.clear();
      }
    }
    offset += take;
  }
}

void HTTPStreamDecryptor::flushTo(const BlockSink& sink) {
  if (buffer_.empty()) return;
  decryptBlock(buffer_, "Missing tag for final chunk ", sink);
  buffer_.clear();
}

Bytes HTTPStreamDecryptor::processChunk(ByteView chunk) {
  Bytes output;
  processChunkTo(chunk, [&](ByteView plain) { output.insert(output.end(), plain.begin(), plain.end()); });
  return output;
}

Bytes HTTPStreamDecryptor::flush() {
  Bytes output;
  flushTo([&](ByteView plain) { output.insert(output.end(), plain.begin(), plain.end()); });
  return output;
}

}  // namespace qvn
