/*
 * Encrypts an upload block by block and keeps each block's tag apart from its ciphertext, in a
 * list that becomes part of the commit data. Both encrypt calls go through one sealing routine,
 * which picks an index under a lock, seals outside it with a pooled cipher, then locks again to
 * record the tag. Tags therefore land in completion order and are sorted when the list is read.
 * The commit data should be built after the encrypt calls have returned, because a block's tag is
 * missing until then.
 */
#include "bases/e2ee/UploadStreamEncryptor.hpp"

#include <algorithm>

#include "bases/crypto/Base64.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn::e2ee {

// Copies the key and nonce base, so the caller's views need not outlive the call. One cipher is
// prepared up front for the first block to take.
UploadStreamEncryptor::UploadStreamEncryptor(crypto::ByteView contentKey, crypto::ByteView nonceBase,
                                             std::string fileName, std::uint64_t fileSize, std::uint64_t chunkSize)
    : contentKey_(contentKey.toBytes()),
      nonceBase_(nonceBase.toBytes()),
      fileName_(std::move(fileName)),
      fileSize_(fileSize),
      chunkSize_(chunkSize) {
  if (nonceBase_.size() < 8) throw crypto::CryptoError("Nonce base must hold at least 8 bytes");
  idleCiphers_.push_back(crypto_.createAESGCM(contentKey_));
}

std::unique_ptr<crypto::AESGCMCipher> UploadStreamEncryptor::takeCipher() {
  {
    std::lock_guard lock(poolMutex_);
    if (!idleCiphers_.empty()) {
      auto cipher = std::move(idleCiphers_.back());
      idleCiphers_.pop_back();
      return cipher;
    }
  }
  // A cipher keeps per-message state, so a concurrent caller gets one of its own; the pool grows to
  // the number of callers that ever sealed at once.
  return crypto_.createAESGCM(contentKey_);
}

void UploadStreamEncryptor::returnCipher(std::unique_ptr<crypto::AESGCMCipher> cipher) {
  std::lock_guard lock(poolMutex_);
  idleCiphers_.push_back(std::move(cipher));
}

// The caller must hold mutex_, and the pointer is valid only until tags_ changes. The search is
// linear because the list may be unsorted.
const TagEntry* UploadStreamEncryptor::findTag(std::uint64_t index) const {
  auto it = std::find_if(tags_.begin(), tags_.end(), [index](const TagEntry& e) { return e.chunkIndex == index; });
  return it == tags_.end() ? nullptr : &*it;
}

crypto::Bytes UploadStreamEncryptor::encryptChunk(crypto::ByteView plaintext,
                                                  std::optional<std::uint64_t> explicitIndex) {
  // The tag is kept separately, so the ciphertext is exactly as long as the plaintext.
  crypto::Bytes ciphertext(plaintext.size());
  seal(plaintext.data(), plaintext.size(), ciphertext.data(), explicitIndex);
  return ciphertext;
}

void UploadStreamEncryptor::encryptChunkInPlace(crypto::Bytes& block, std::optional<std::uint64_t> explicitIndex) {
  seal(block.data(), block.size(), block.data(), explicitIndex);
}

void UploadStreamEncryptor::seal(const std::uint8_t* plaintext, std::size_t size, std::uint8_t* out,
                                 std::optional<std::uint64_t> explicitIndex) {
  std::uint64_t index = 0;
  {
    // An implicit index is claimed before sealing so that concurrent callers never share one; a
    // restored index leaves the counter where it is.
    std::lock_guard lock(mutex_);
    // With the counter at 5 and no tag stored for 5, a call without an index seals block 5 and
    // leaves the counter at 6; an explicit 9 seals block 9 and leaves it at 5.
    index = explicitIndex.value_or(chunkIndex_);
    if (!explicitIndex && !findTag(index)) ++chunkIndex_;
  }
  std::uint8_t nonce[CryptoHelper::NONCE_LENGTH];
  // The nonce depends only on the base and the index, so an index may be sealed again only with
  // the same plaintext; GCM loses its protection when a nonce is reused for other data.
  CryptoHelper::writeNonce(nonceBase_, index, nonce);
  const crypto::Bytes aad = CryptoHelper::buildAAD(fileName_, fileSize_, index, true);
  std::uint8_t tag[crypto::AESGCMCipher::TAG_LENGTH];
  auto cipher = takeCipher();
  cipher->sealDetached(crypto::ByteView(nonce, sizeof(nonce)), crypto::ByteView(plaintext, size), aad, out, tag);
  // If sealing throws, this is not reached: the cipher is destroyed rather than pooled, and no tag
  // is recorded.
  returnCipher(std::move(cipher));

  std::lock_guard lock(mutex_);
  if (findTag(index)) {
    // Same key, nonce, AAD and plaintext give the same tag, so the stored one still matches.
    kernel::getLogger("e2ee")->debug("E2EE upload: chunk {} already encrypted (using cached tag from resume)", index);
    return;
  }
  tags_.push_back({index, crypto::base64Encode(crypto::ByteView(tag, sizeof(tag)))});
  sorted_ = false;
}

std::vector<TagEntry> UploadStreamEncryptor::tags() {
  std::lock_guard lock(mutex_);
  if (!sorted_) {
    std::stable_sort(tags_.begin(), tags_.end(),
                     [](const TagEntry& a, const TagEntry& b) { return a.chunkIndex < b.chunkIndex; });
    sorted_ = true;
    kernel::getLogger("e2ee")->debug("E2EE upload: sorted {} tags by chunkIndex", tags_.size());
  }
  return tags_;
}

void UploadStreamEncryptor::setTags(std::vector<TagEntry> tags) {
  std::lock_guard lock(mutex_);
  tags_ = std::move(tags);
  // Restored tags may come in any order: indices 0, 2, 1 clear the flag, and the next tags() call
  // sorts them.
  sorted_ = std::is_sorted(tags_.begin(), tags_.end(),
                           [](const TagEntry& a, const TagEntry& b) { return a.chunkIndex < b.chunkIndex; });
}

std::string UploadStreamEncryptor::getContentKeyBase64() const { return crypto::base64Encode(contentKey_); }

std::string UploadStreamEncryptor::getNonceBaseBase64() const { return crypto::base64Encode(nonceBase_); }

std::string UploadStreamEncryptor::buildCommitment() const {
  return crypto::base64Encode(CryptoHelper::buildCommitment(contentKey_, chunkSize_, fileSize_, fileName_, crypto_));
}

std::optional<TagEntry> UploadStreamEncryptor::getTagForChunk(std::uint64_t chunkNumber) const {
  // Chunk 1 maps to block 0; chunk 0 has no block, and subtracting 1 from it would wrap to the
  // largest 64-bit value.
  if (chunkNumber == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  const TagEntry* entry = findTag(chunkNumber - 1);
  if (!entry) return std::nullopt;
  // Returns a copy, since a later push_back could move the entry once the lock is released.
  return *entry;
}

nlohmann::ordered_json UploadStreamEncryptor::commitData() {
  nlohmann::ordered_json data;
  data["tags"] = tagListToJson(tags());
  data["nonceBase"] = getNonceBaseBase64();
  data["commitment"] = buildCommitment();
  data["chunkSize"] = chunkSize_;
  data["filesize"] = fileSize_;
  data["filename"] = fileName_;
  return data;
}

std::uint64_t UploadStreamEncryptor::chunkIndex() const {
  std::lock_guard lock(mutex_);
  return chunkIndex_;
}

}  // namespace qvn::e2ee
