/*
 * Decrypts a ciphertext body that arrives in pieces of arbitrary size, regrouping it into blocks
 * of the chunk size. Each block is opened at its first byte, decrypted into one buffer, and handed
 * over after its tag has checked. Missing tags are fetched in the background while the block
 * arrives. Callers pass pieces in order and then flush once, since a shorter last block is
 * completed only there. The other process and flush variants all end in processChunkInto and
 * flushInto.
 */
#include "bases/e2ee/HTTPStreamDecryptor.hpp"

#include <openssl/crypto.h>

#include <stdexcept>

#include "bases/crypto/Base64.hpp"
#include "bases/e2ee/CryptoHelper.hpp"

namespace qvn::e2ee {

HTTPStreamDecryptor::HTTPStreamDecryptor(const E2EEContext& context, std::uint64_t startIndex, TagFetcher fetcher,
                                         const std::vector<TagEntry>& knownTags)
    : cipher_(crypto_.createAESGCM(context.contentKey)),
      nonceBase_(context.nonceBase),
      fileName_(context.filename),
      fileSize_(context.filesize),
      chunkSize_(context.chunkSize),
      index_(startIndex),
      fetcher_(std::move(fetcher)) {
  if (chunkSize_ == 0) throw std::invalid_argument("E2EE chunk size must be positive");
  plain_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize_);
  addTags(knownTags);
}

HTTPStreamDecryptor::~HTTPStreamDecryptor() {
  // A fetch still running refers to this object's fetcher; let it end first.
  if (pending_.valid()) pending_.wait();
  // These bytes were decrypted but never authenticated. OPENSSL_cleanse is used because a plain
  // memset before freeing may be optimised away.
  if (filled_ > 0) OPENSSL_cleanse(plain_.get(), filled_);
}

void HTTPStreamDecryptor::addTags(const std::vector<TagEntry>& entries) {
  for (const auto& entry : entries) tags_[entry.chunkIndex] = crypto::base64Decode(entry.tag);
}

void HTTPStreamDecryptor::beginBlock() {
  std::uint8_t nonce[CryptoHelper::NONCE_LENGTH];
  CryptoHelper::writeNonce(nonceBase_, index_, nonce);
  const crypto::Bytes aad = CryptoHelper::buildAAD(fileName_, fileSize_, index_, true);
  cipher_->beginOpen(crypto::ByteView(nonce, sizeof nonce), aad);
  blockOpen_ = true;
  filled_ = 0;
  // One fetch can bring tags for later blocks too, so a new one starts only when the current index
  // is not in the map.
  if (fetcher_ && !pending_.valid() && tags_.find(index_) == tags_.end()) {
    const std::uint64_t start = index_;
    pending_ = std::async(std::launch::async, [this, start] { return fetcher_(start, TAG_BATCH_SIZE); });
  }
}

// Blocks until a running fetch ends, and get() rethrows an exception the fetcher raised. Null
// means that the tag is still unknown.
const crypto::Bytes* HTTPStreamDecryptor::tagFor(std::uint64_t index) {
  auto found = tags_.find(index);
  if (found == tags_.end() && pending_.valid()) {
    // Started for this very block, so it is the one fetch the block gets.
    addTags(pending_.get());
    found = tags_.find(index);
  }
  return found == tags_.end() ? nullptr : &found->second;
}

void HTTPStreamDecryptor::finishBlock(const char* missingPrefix, const BlockHandover& handover) {
  const std::size_t length = filled_;
  blockOpen_ = false;
  filled_ = 0;
  const crypto::Bytes* tag = tagFor(index_);
  if (!tag) {
    OPENSSL_cleanse(plain_.get(), length);
    throw std::runtime_error(std::string(missingPrefix) + std::to_string(index_));
  }
  // A failed check throws here, before the index advances or the handover sees the plaintext.
  cipher_->finishOpen(*tag, plain_.get(), length);
  // A tag is needed once; dropping it keeps the map as small as the batch in flight.
  tags_.erase(index_);
  ++index_;
  // The index already names the next block, and plain_ may come back as a different buffer.
  handover(plain_, length);
}

void HTTPStreamDecryptor::processChunkInto(crypto::ByteView chunk, const BlockHandover& handover) {
  std::size_t offset = 0;
  while (offset < chunk.size()) {
    if (!blockOpen_) beginBlock();
    // With chunk size 4 and 3 bytes filled, a 6-byte piece is taken as 1, 4 and 1: two blocks
    // finish and a third stays open.
    const std::size_t take = std::min<std::size_t>(chunkSize_ - filled_, chunk.size() - offset);
    cipher_->openUpdate(chunk.subview(offset, take), plain_.get() + filled_);
    filled_ += take;
    offset += take;
    if (filled_ == chunkSize_) finishBlock("Missing tag for chunk ", handover);
  }
}

void HTTPStreamDecryptor::flushInto(const BlockHandover& handover) {
  // A body that ends on a block boundary leaves no block open, so nothing is owed.
  if (!blockOpen_ || filled_ == 0) return;
  finishBlock("Missing tag for final chunk ", handover);
}

void HTTPStreamDecryptor::processChunkTo(crypto::ByteView chunk, const BlockSink& sink) {
  processChunkInto(chunk, [&sink](std::unique_ptr<std::uint8_t[]>& block, std::size_t length) {
    sink(crypto::ByteView(block.get(), length));
  });
}

void HTTPStreamDecryptor::flushTo(const BlockSink& sink) {
  flushInto([&sink](std::unique_ptr<std::uint8_t[]>& block, std::size_t length) {
    sink(crypto::ByteView(block.get(), length));
  });
}

crypto::Bytes HTTPStreamDecryptor::processChunk(crypto::ByteView chunk) {
  crypto::Bytes output;
  processChunkTo(chunk, [&](crypto::ByteView plain) { output.insert(output.end(), plain.begin(), plain.end()); });
  return output;
}

crypto::Bytes HTTPStreamDecryptor::flush() {
  crypto::Bytes output;
  flushTo([&](crypto::ByteView plain) { output.insert(output.end(), plain.begin(), plain.end()); });
  return output;
}

}  // namespace qvn::e2ee
