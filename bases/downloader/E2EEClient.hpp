#pragma once
// Receiver side of end-to-end encryption: obtains the E2EE context of a live share (manifest, RSA key
// exchange, commitment check) or of an upload-mode item (data embedded in its page, the user's key),
// and builds the decryptors that sit between the network and the output file.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/downloader/HttpClient.hpp"
#include "bases/downloader/LinkParsing.hpp"
#include "bases/e2ee/E2EEContext.hpp"
#include "bases/e2ee/HTTPStreamDecryptor.hpp"
#include "bases/e2ee/TagEntry.hpp"
#include "bases/e2ee/WebRTCStreamDecryptor.hpp"

namespace qvn::downloader {

// A failure of context building or tag fetching; its text is the user-facing message.
class E2EEError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The downloader's URL builder (base, path, excludeUID, query) and header builder (the download's
// credentials and the browser User-Agent).
using URLBuilder = std::function<std::string(const std::string& base, const std::string& path, bool excludeUID,
                                             const QueryParams& params)>;
using HeaderBuilder = std::function<util::HeaderList()>;

class E2EEClient {
 public:
  E2EEClient(URLBuilder urlBuilder, HeaderBuilder headerBuilder);

  // Null when the item has no manifest (it is then saved as received). Raises E2EEError.
  // For a live share, a given content key (from the link's fragment) is used as is and the key is
  // never exchanged; askKey supplies one when the manifest says the key is in the link but the link
  // had none.
  std::optional<e2ee::E2EEContext> buildE2EEContext(const std::string& baseURL, bool uploadMode,
                                                    const std::optional<crypto::Bytes>& contentKey = std::nullopt,
                                                    const std::function<crypto::Bytes()>& askKey = {});
  std::optional<nlohmann::json> checkManifest(const std::string& baseURL, bool uploadMode = false);
  // The page's embedded data, or null; a connection failure or a stream that does not inflate raises.
  std::optional<nlohmann::json> extractEmbeddedE2EEData(const std::string& baseURL);
  e2ee::E2EEContext performKeyExchange(const std::string& baseURL, const nlohmann::json& manifest);
  e2ee::E2EEContext buildUploadModeContext(const nlohmann::json& manifest, const crypto::Bytes& contentKey,
                                           const std::string& baseURL);
  // A live share whose key is in its link: the manifest's plain nonce base and its commitment,
  // which must accept the key.
  e2ee::E2EEContext buildLinkKeyContext(const nlohmann::json& manifest, const crypto::Bytes& contentKey,
                                        const std::string& baseURL);
  // commitment as Base64 text or raw bytes.
  bool verifyUploadModeKey(crypto::ByteView contentKey, const std::variant<std::string, crypto::Bytes>& commitment,
                           std::uint64_t chunkSize, std::uint64_t fileSize, const std::string& fileName) const;
  std::vector<e2ee::TagEntry> fetchTags(const std::string& baseURL, std::uint64_t start, std::uint64_t count);

  std::unique_ptr<e2ee::HTTPStreamDecryptor> createHTTPDecryptor(const e2ee::E2EEContext& context,
                                                                 std::uint64_t resumePosition = 0);
  std::unique_ptr<e2ee::WebRTCStreamDecryptor> createWebRTCDecryptor(const e2ee::E2EEContext& context);

  // Why the last checkManifest found no manifest, for the error that follows.
  const std::string& manifestProblem() const { return manifestProblem_; }

  const std::vector<e2ee::TagEntry>& embeddedTags() const { return embeddedTags_; }
  const std::optional<std::string>& embeddedNonceBase() const { return embeddedNonceBase_; }
  const std::optional<std::string>& embeddedCommitment() const { return embeddedCommitment_; }

 private:
  HttpRequestOptions requestOptions(double timeoutSeconds) const;

  URLBuilder urlBuilder_;
  HeaderBuilder headerBuilder_;
  crypto::CryptoInterface crypto_;
  std::vector<e2ee::TagEntry> embeddedTags_;
  std::optional<std::string> embeddedNonceBase_;
  std::optional<std::string> embeddedCommitment_;
  std::string manifestProblem_;
};

}  // namespace qvn::downloader
