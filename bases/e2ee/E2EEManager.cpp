/*
 * Draws one content key and nonce base at construction and gives them out in several forms:
 * wrapped for a receiver's RSA key, in a manifest, or as link text. The encryptors it builds get
 * the same key material. Those for the HTTP path also share the manager's tag store, so tags saved
 * while blocks are encrypted can be read back through tagsResponse. File name and size enter both
 * the commitment and the blocks' AAD, so one share must use the same values in each call.
 */
#include "bases/e2ee/E2EEManager.hpp"

#include <stdexcept>

#include "bases/crypto/Base64.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn::e2ee {

namespace {

// A 32-byte key makes the cipher AES-256.
constexpr std::size_t CONTENT_KEY_LENGTH = 32;
constexpr std::size_t NONCE_BASE_LENGTH = 12;

}  // namespace

E2EEManager::E2EEManager(std::size_t chunkSize) { initialize(chunkSize); }

// Zero is refused before a store or key exists, because blocks of no bytes could never advance
// through a file.
void E2EEManager::initialize(std::size_t chunkSize) {
  if (chunkSize == 0) throw std::invalid_argument("E2EE chunk size must be positive");
  chunkSize_ = chunkSize;
  encryptionMetaStorage_ = std::make_shared<EncryptionMetaStorage>();
  contentKey_ = crypto_.randomBytes(CONTENT_KEY_LENGTH);
  nonceBase_ = crypto_.randomBytes(NONCE_BASE_LENGTH);
  kernel::getLogger("e2ee")->debug("[E2EE] Manager created: content key {} bytes, nonce base {} bytes, chunk size {}",
                                   contentKey_.size(), nonceBase_.size(), chunkSize_);
}

// Keeps an empty key or nonce base from being wrapped, published or passed to an encryptor.
void E2EEManager::requireKeys() const {
  if (contentKey_.empty() || nonceBase_.empty())
    throw std::logic_error("E2EE not initialized - call handleInit() first");
}

nlohmann::ordered_json E2EEManager::handleInit(const std::string& publicKeyPem, const std::string& fileName,
                                               std::uint64_t fileSize) const {
  kernel::getLogger("e2ee")->debug("[E2EE] handleInit called for file={}, size={}", fileName, fileSize);
  requireKeys();
  crypto::RSAPublicKey receiverKey = crypto_.loadRSAPublicKeyFromPEM(publicKeyPem);
  // Key and nonce base are wrapped separately, so the receiver unwraps each with its private key
  // and can then recompute the commitment from the key, chunk size, file size and name.
  crypto::Bytes wrappedKey = crypto_.encryptRSAOAEP(receiverKey, contentKey_);
  crypto::Bytes wrappedNonce = crypto_.encryptRSAOAEP(receiverKey, nonceBase_);
  crypto::Bytes commitment = CryptoHelper::buildCommitment(contentKey_, chunkSize_, fileSize, fileName, crypto_);
  nlohmann::ordered_json response;
  response["wrappedContentKey"] = crypto::base64Encode(wrappedKey);
  response["nonceBase"] = crypto::base64Encode(wrappedNonce);
  response["filename"] = fileName;
  response["filesize"] = fileSize;
  response["chunkSize"] = chunkSize_;
  response["commitment"] = crypto::base64Encode(commitment);
  return response;
}

nlohmann::ordered_json E2EEManager::manifest(const std::string& fileName, std::uint64_t fileSize,
                                             bool keyInLink) const {
  nlohmann::ordered_json body;
  body["e2eeEnabled"] = true;
  body["filename"] = fileName;
  body["filesize"] = fileSize;
  body["chunkSize"] = chunkSize_;
  // The plain form differs from handleInit: here nonceBase is Base64 of the raw bytes, there of
  // the RSA ciphertext. Without keyInLink no key material is touched, so the key check is not
  // needed.
  if (keyInLink) {
    requireKeys();
    body["keyInLink"] = true;
    body["nonceBase"] = crypto::base64Encode(nonceBase_);
    body["commitment"] =
        crypto::base64Encode(CryptoHelper::buildCommitment(contentKey_, chunkSize_, fileSize, fileName, crypto_));
  }
  return body;
}

std::string E2EEManager::linkKey() const {
  requireKeys();
  return crypto::base64Encode(contentKey_);
}

nlohmann::ordered_json E2EEManager::tagsResponse(std::uint64_t start, std::uint64_t count) const {
  nlohmann::ordered_json body;
  // Blocks not yet encrypted have no tag and are left out, so the list can be shorter than count,
  // or empty.
  body["tags"] = tagListToJson(encryptionMetaStorage_->loadRange(EncryptionMetaStorage::GLOBAL_STREAM, start, count));
  return body;
}

std::unique_ptr<StreamEncryptor> E2EEManager::createEncryptor(const std::string& fileName, std::uint64_t fileSize,
                                                              std::uint64_t startIndex, bool saveTags) const {
  requireKeys();
  // The encryptor holds its own reference to the store, which therefore outlives this manager if
  // the encryptor does.
  return std::make_unique<StreamEncryptor>(contentKey_, nonceBase_, fileName, fileSize, encryptionMetaStorage_,
                                           startIndex, saveTags);
}

std::vector<TagEntry> E2EEManager::getTags(const std::string& streamId) const {
  return encryptionMetaStorage_->load(streamId);
}

std::unique_ptr<WebRTCStreamEncryptor> E2EEManager::createWebRTCEncryptor(const std::string& fileName,
                                                                          std::uint64_t fileSize,
                                                                          std::uint64_t startIndex) const {
  requireKeys();
  // Takes the chunk size in place of a tag store, so nothing from this path shows up in
  // tagsResponse.
  return std::make_unique<WebRTCStreamEncryptor>(contentKey_, nonceBase_, fileName, fileSize, chunkSize_, startIndex);
}

}  // namespace qvn::e2ee
