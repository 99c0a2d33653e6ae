#include "bases/p2p/HTTPStreamDecryptor.hpp"

#include <stdexcept>

#include "bases/crypto/Base64.hpp"

namespace qvn {

HTTPStreamDecryptor::HTTPStreamDecryptor(const E2EEContext& context, std::uint64_t startIndex, TagFetcher fetcher,
                                         const std::vector<TagEntry>& knownTags)
    : decryptor_(context.contentKey, context.nonceBase, context.filename, context.filesize),
      chunkSize_(context.chunkSize),
      index_(startIndex),
      fetcher_(std::move(fetcher)) {
  if (chunkSize_ == 0) throw std::invalid_argument("E2EE chunk size must be positive");
  addTags(knownTags);
  buffer_.reserve(chunkSize_);
}

void HTTPStreamDecryptor::addTags(const std::vector<TagEntry>& entries) {
  for (const auto& entry : entries) tags_[entry.chunkIndex] = base64Decode(entry.tag);
}

const Bytes* HTTPStreamDecryptor::tagFor(std::uint64_t index) {
  auto found = tags_.find(index);
  if (found == tags_.end() && fetcher_) {
    addTags(fetcher_(index, TAG_BATCH_SIZE));
    found = tags_.find(index);
  }
  return found == tags_.end() ? nullptr : &found->second;
}

void HTTPStreamDecryptor::decryptBlock(ByteView block, const char* missingPrefix, Bytes& output) {
  const Bytes* tag = tagFor(index_);
  if (!tag) throw std::runtime_error(std::string(missingPrefix) + std::to_string(index_));
  const Bytes plain = decryptor_.decryptChunk(index_, block, *tag);
  output.insert(output.end(), plain.begin(), plain.end());
  // A tag is needed once; dropping it keeps the map as small as the batch in flight.
  tags_.erase(index_);
  ++index_;
}

Bytes HTTPStreamDecryptor::processChunk(ByteView chunk) {
  Bytes output;
  std::size_t offset = 0;
  while (offset < chunk.size()) {
    const std::size_t want = chunkSize_ - buffer_.size();
    const std::size_t take = std::min(want, chunk.size() - offset);
    if (buffer_.empty() && take == chunkSize_) {
      // A whole block straight from the input, without copying it into the buffer.
      decryptBlock(chunk.subview(offset, take), "Missing tag for chunk ", output);
    } else {
      buffer_.insert(buffer_.end(), chunk.begin() + offset, chunk.begin() + offset + take);
      if (buffer_.size() == chunkSize_) {
        decryptBlock(buffer_, "Missing tag for chunk ", output);
        buffer_.clear();
      }
    }
    offset += take;
  }
  return output;
}

Bytes HTTPStreamDecryptor::flush() {
  if (buffer_.empty()) return {};
  Bytes output;
  decryptBlock(buffer_, "Missing tag for final chunk ", output);
  buffer_.clear();
  return output;
}

}  // namespace qvn
