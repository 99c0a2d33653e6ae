/*
 * Turns a share's link into an E2EEContext (content key, nonce base, name and sizes) and builds
 * stream decryptors from it. buildE2EEContext comes first: checkManifest gets the share's
 * description from the manifest route or, in upload mode, from the page itself, and then a builder
 * adds a key that the caller holds or that an RSA exchange delivers. In upload mode checkManifest
 * also leaves the page's tags, nonce base and commitment in members, which buildUploadModeContext
 * and createHTTPDecryptor read later, so that order matters. A share without a usable manifest
 * gives nullopt, with the reason in manifestProblem_.
 */
#include "bases/downloader/E2EEClient.hpp"

#include "bases/crypto/Base64.hpp"
#include "bases/downloader/EmbeddedE2EEData.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/util/BoundedJson.hpp"

namespace qvn::downloader {

namespace {

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("E2EEClient"); }

// The manifest values that the commitment check covers along with the key. filename may stay
// empty, while readManifest insists on both numbers.
struct ManifestFields {
  std::string filename;
  std::uint64_t filesize = 0;
  std::uint64_t chunkSize = 0;
};

// Accepts only a JSON integer from 0 to 2^63 - 1. A float such as 5.0 or a string such as "5" is
// refused by type, and an unsigned value of 2^63 or more turns negative in the long long
// conversion, so the same test refuses it.
std::uint64_t readCount(const nlohmann::json& manifest, const char* key) {
  const auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_number_integer() || it->get<long long>() < 0) {
    throw E2EEError(std::string("E2EE manifest missing or invalid ") + key);
  }
  return it->get<std::uint64_t>();
}

ManifestFields readManifest(const nlohmann::json& manifest) {
  ManifestFields fields;
  if (!manifest.is_object()) throw E2EEError("E2EE manifest is not an object");
  // A missing or non-string name is not an error here; it stays empty and enters the commitment
  // check that way. Upload mode, which needs the name, tests for it before calling this.
  if (const auto it = manifest.find("filename"); it != manifest.end() && it->is_string()) {
    fields.filename = it->get<std::string>();
  }
  fields.filesize = readCount(manifest, "filesize");
  fields.chunkSize = readCount(manifest, "chunkSize");
  // A zero block size would make every block index a division by zero.
  if (fields.chunkSize == 0) throw E2EEError("E2EE manifest missing or invalid chunkSize");
  return fields;
}

// Missing, wrongly typed and empty values all come back as an empty string, so callers need a
// single empty() test to reject any of them.
std::string stringField(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

E2EEClient::E2EEClient(URLBuilder urlBuilder, HeaderBuilder headerBuilder)
    : urlBuilder_(std::move(urlBuilder)), headerBuilder_(std::move(headerBuilder)) {}

HttpRequestOptions E2EEClient::requestOptions(double timeoutSeconds) const {
  HttpRequestOptions options;
  // The header builder runs again for every request, so its result is never cached here. Without a
  // builder the request carries no extra headers.
  options.headers = headerBuilder_ ? headerBuilder_() : util::HeaderList{};
  options.connectTimeout = timeoutSeconds;
  options.readTimeout = timeoutSeconds;
  return options;
}

std::optional<e2ee::E2EEContext> E2EEClient::buildE2EEContext(const std::string& baseURL, bool uploadMode,
                                                              const std::optional<crypto::Bytes>& contentKey,
                                                              const std::function<crypto::Bytes()>& askKey) {
  // The manifest is needed even when the key is already known, because the name, size and block
  // size come from it. Without one the result is nullopt rather than an error, and the caller
  // decides what that means.
  const auto manifest = checkManifest(baseURL, uploadMode);
  if (!manifest) return std::nullopt;
  if (uploadMode) {
    if (!contentKey) throw E2EEError("contentKey is required for upload mode");
    return buildUploadModeContext(*manifest, *contentKey, baseURL);
  }
  // Once the link holds a key, a manifest that leaves out the key-in-link data is no reason to fall
  // back to the exchange: whoever altered it would then choose the key.
  if (contentKey) return buildLinkKeyContext(*manifest, *contentKey, baseURL);
  // Reached only without a key in hand. The key is asked for only if the manifest holds a boolean
  // true here; a missing flag, false or a string "true" leads to the key exchange instead.
  const auto inLink = manifest->find("keyInLink");
  if (inLink != manifest->end() && inLink->is_boolean() && inLink->get<bool>()) {
    if (!askKey) throw E2EEError("This share's key is in its link: use the whole link, including the part after '#'");
    return buildLinkKeyContext(*manifest, askKey(), baseURL);
  }
  return performKeyExchange(baseURL, *manifest);
}

std::optional<nlohmann::json> E2EEClient::checkManifest(const std::string& baseURL, bool uploadMode) {
  // Each nullopt return below replaces this text or keeps it as the default. It is not cleared on
  // success, so it has meaning only after a nullopt result.
  manifestProblem_ = "no manifest";
  if (uploadMode) {
    logger()->debug("[E2EE] Upload mode - extracting embedded E2EE data from page");
    // In this mode the manifest, tags, nonce base and commitment all come from one page fetch, so
    // the manifest route is not called.
    const auto data = extractEmbeddedE2EEData(baseURL);
    if (!data || !data->is_object() || !data->contains("manifest")) {
      manifestProblem_ = "the page carries no usable embedded encryption data";
      return std::nullopt;
    }
    // Clearing first matters when this client has read another page before: a page without tags
    // must not inherit the earlier ones, since createHTTPDecryptor prefers embedded tags whenever
    // the list is not empty.
    embeddedTags_.clear();
    if (const auto tags = data->find("tags"); tags != data->end() && tags->is_array()) {
      try {
        embeddedTags_ = e2ee::tagListFromJson(*tags);
      } catch (const nlohmann::json::exception& error) {
        logger()->debug("[E2EE] Invalid embedded data format: {}", error.what());
        manifestProblem_ = std::string("invalid embedded tags: ") + error.what();
        return std::nullopt;
      }
    }
    const std::string nonce = stringField(*data, "nonceBase");
    const std::string commitment = stringField(*data, "commitment");
    // An empty string is stored as absent, so later code can test the optional alone.
    embeddedNonceBase_ = nonce.empty() ? std::nullopt : std::optional<std::string>(nonce);
    embeddedCommitment_ = commitment.empty() ? std::nullopt : std::optional<std::string>(commitment);
    logger()->debug("[E2EE] Upload mode E2EE enabled - {} tags embedded", embeddedTags_.size());
    return (*data)["manifest"];
  }

  const std::string url = urlBuilder_(baseURL, "/e2ee/manifest", true, {});
  try {
    const auto response = httpRequest(url, requestOptions(5));
    if (response.status == 404) {
      logger()->debug("[E2EE] Manifest endpoint returned 404 - E2EE not enabled");
      manifestProblem_ = "the manifest route answered HTTP 404";
      return std::nullopt;
    }
    if (response.status != 200) {
      logger()->debug("[E2EE] Manifest endpoint returned HTTP {}", response.status);
      manifestProblem_ = "the manifest route answered HTTP " + std::to_string(response.status);
      return std::nullopt;
    }
    // The parser reports bad JSON as a discarded value instead of throwing, hence the explicit
    // test. An array or a bare number is valid JSON but is turned away here too, before the field
    // lookups.
    const auto body = util::parseBoundedJsonOrDiscarded(response.body);
    if (body.is_discarded() || !body.is_object()) {
      logger()->debug("[E2EE] Manifest response is not a JSON object");
      manifestProblem_ = "the manifest is not a JSON object";
      return std::nullopt;
    }
    // Only a boolean true counts as encryption being on. A manifest lacking the field is handled
    // like one that says false.
    const auto enabled = body.find("e2eeEnabled");
    if (enabled == body.end() || !enabled->is_boolean() || !enabled->get<bool>()) {
      logger()->debug("[E2EE] Manifest reports E2EE disabled");
      manifestProblem_ = "the manifest reports encryption off";
      return std::nullopt;
    }
    return body;
  } catch (const HttpClientError& error) {
    logger()->debug("[E2EE] Manifest request failed: {}", error.what());
    // A transport failure ends like an HTTP error status, in nullopt, so callers have to read
    // manifestProblem_ to tell an unreachable route from a share without encryption.
    manifestProblem_ = std::string("the manifest request failed: ") + error.what();
    return std::nullopt;
  }
}

// Works in two steps: find the payload text in the page, then decode it. A page without the
// payload and a payload in the wrong format both give nullopt and differ only in the debug log.
std::optional<nlohmann::json> E2EEClient::extractEmbeddedE2EEData(const std::string& baseURL) {
  const auto response = httpRequest(stripTrailingSlashes(baseURL), requestOptions(10));
  if (response.status != 200) {
    logger()->debug("[E2EE] Failed to fetch page: HTTP {}", response.status);
    return std::nullopt;
  }
  const auto payload = findEmbeddedE2EEPayload(response.body);
  if (!payload) {
    logger()->debug("[E2EE] No EMBEDDED_E2EE_DATA found in page");
    return std::nullopt;
  }
  try {
    return decodeEmbeddedE2EEPayload(*payload);
  } catch (const EmbeddedDataFormatError& error) {
    logger()->debug("[E2EE] Invalid embedded data format: {}", error.what());
    return std::nullopt;
  }
}

// Makes a new RSA key pair for each call and posts the public half. The reply brings the content
// key and nonce base encrypted to it, and the private half never leaves this function, so a reply
// can be opened only during the call that asked for it.
e2ee::E2EEContext E2EEClient::performKeyExchange(const std::string& baseURL, const nlohmann::json& manifest) {
  // Read before the key pair is made and the request is sent, so an unusable manifest fails early.
  const ManifestFields fields = readManifest(manifest);
  const crypto::RSAKeyPair keys = crypto_.generateRSAKeyPair(2048);
  const std::string pem = crypto_.serializeRSAPublicKey(keys.publicKey);

  HttpRequestOptions options = requestOptions(10);
  options.method = "POST";
  setHeader(options.headers, "Content-Type", "application/json");
  options.body = nlohmann::json{{"publicKey", pem}}.dump();
  const auto response = httpRequest(urlBuilder_(baseURL, "/e2ee/init", true, {}), options);
  if (response.status != 200) throw E2EEError("E2EE key exchange failed: HTTP " + std::to_string(response.status));

  const auto body = util::parseBoundedJsonOrDiscarded(response.body);
  // A reply that is not an object becomes an empty one, so all three fields read as empty and the
  // check below rejects it with the same error as a missing field.
  const nlohmann::json reply = body.is_object() ? body : nlohmann::json::object();
  const std::string wrappedKey = stringField(reply, "wrappedContentKey");
  const std::string wrappedNonce = stringField(reply, "nonceBase");
  const std::string commitment = stringField(reply, "commitment");
  if (wrappedKey.empty() || wrappedNonce.empty() || commitment.empty()) {
    throw E2EEError("E2EE init response missing required fields");
  }

  e2ee::E2EEContext context;
  context.contentKey = crypto_.decryptRSAOAEP(keys.privateKey, crypto::base64Decode(wrappedKey));
  context.nonceBase = crypto_.decryptRSAOAEP(keys.privateKey, crypto::base64Decode(wrappedNonce));
  logger()->debug("[E2EE] Key exchange done: content key {} bytes, nonce base {} bytes", context.contentKey.size(),
                  context.nonceBase.size());
  const crypto::Bytes commitmentBytes = crypto::base64Decode(commitment);
  // The commitment can be checked only after the content key is unwrapped, since the key is one of
  // its inputs. If the manifest's name, size or block size differs from what was committed to,
  // this fails just as it does for a different key.
  if (!e2ee::CryptoHelper::verifyCommitment(context.contentKey, commitmentBytes, fields.chunkSize, fields.filesize,
                                            fields.filename, crypto_)) {
    throw E2EEError("E2EE commitment verification failed - possible MITM attack");
  }
  context.filename = fields.filename;
  context.filesize = fields.filesize;
  context.chunkSize = fields.chunkSize;
  context.baseURL = baseURL;
  return context;
}

// Depends on checkManifest having run in upload mode on this client, because the nonce base and
// commitment come from the members it filled, not from the manifest argument.
e2ee::E2EEContext E2EEClient::buildUploadModeContext(const nlohmann::json& manifest, const crypto::Bytes& contentKey,
                                                     const std::string& baseURL) {
  if (!embeddedNonceBase_) throw E2EEError("E2EE embedded data missing nonceBase for upload mode");
  e2ee::E2EEContext context;
  context.nonceBase = crypto::base64Decode(*embeddedNonceBase_);
  // Has to be tested separately, since readManifest would let an empty name through.
  if (!manifest.is_object() || stringField(manifest, "filename").empty()) {
    throw E2EEError("E2EE manifest missing filename (required for AAD verification)");
  }
  const ManifestFields fields = readManifest(manifest);
  context.contentKey = contentKey;
  context.filename = fields.filename;
  context.filesize = fields.filesize;
  context.chunkSize = fields.chunkSize;
  context.baseURL = baseURL;
  // With a commitment from the page, a mistyped key is reported here, before a decryptor exists,
  // instead of surfacing later as blocks that fail to decrypt.
  if (embeddedCommitment_ &&
      !verifyUploadModeKey(contentKey, *embeddedCommitment_, fields.chunkSize, fields.filesize, fields.filename)) {
    throw E2EEError("Encryption key verification failed - incorrect key provided");
  }
  return context;
}

// Unlike upload mode, the nonce base and commitment are read from the manifest itself and both are
// required, so the key is verified on every successful path.
e2ee::E2EEContext E2EEClient::buildLinkKeyContext(const nlohmann::json& manifest, const crypto::Bytes& contentKey,
                                                  const std::string& baseURL) {
  const ManifestFields fields = readManifest(manifest);
  const std::string nonce = stringField(manifest, "nonceBase");
  const std::string commitment = stringField(manifest, "commitment");
  if (nonce.empty() || commitment.empty()) {
    throw E2EEError("E2EE manifest missing nonceBase or commitment for the key in the link");
  }
  e2ee::E2EEContext context;
  try {
    context.nonceBase = crypto::base64Decode(nonce);
  } catch (const crypto::CryptoError&) {
    throw E2EEError("E2EE manifest has an invalid nonceBase");
  }
  // Exactly 12 bytes are required, which is 16 Base64 characters: 16 / 4 * 3 = 12. Text that
  // decodes cleanly to another length gets the same error as text that does not decode.
  if (context.nonceBase.size() != 12) throw E2EEError("E2EE manifest has an invalid nonceBase");
  // Also binds the name, size and block size the manifest announces to the key.
  if (!verifyUploadModeKey(contentKey, commitment, fields.chunkSize, fields.filesize, fields.filename)) {
    throw E2EEError("Encryption key verification failed - incorrect key provided");
  }
  logger()->debug("[E2EE] Using the content key from the link ({} bytes)", contentKey.size());
  context.contentKey = contentKey;
  context.filename = fields.filename;
  context.filesize = fields.filesize;
  context.chunkSize = fields.chunkSize;
  context.baseURL = baseURL;
  return context;
}

// The commitment may be Base64 text, which is decoded first, or raw bytes, which are used as they
// are. Text that cannot be decoded returns false like a mismatch, so callers report both as an
// incorrect key.
bool E2EEClient::verifyUploadModeKey(crypto::ByteView contentKey,
                                     const std::variant<std::string, crypto::Bytes>& commitment,
                                     std::uint64_t chunkSize, std::uint64_t fileSize,
                                     const std::string& fileName) const {
  crypto::Bytes expected;
  if (const auto* text = std::get_if<std::string>(&commitment)) {
    try {
      expected = crypto::base64Decode(*text);
    } catch (const crypto::CryptoError& error) {
      logger()->debug("[E2EE] Embedded commitment is not Base64: {}", error.what());
      return false;
    }
  } else {
    expected = std::get<crypto::Bytes>(commitment);
  }
  return e2ee::CryptoHelper::verifyCommitment(contentKey, expected, chunkSize, fileSize, fileName, crypto_);
}

// Asks for count tags beginning at block start. A reply whose tags field is absent or null is an
// empty list and not an error, so a caller must be ready for fewer tags than it asked for. A bad
// status, invalid JSON or malformed entries raise E2EEError.
std::vector<e2ee::TagEntry> E2EEClient::fetchTags(const std::string& baseURL, std::uint64_t start,
                                                  std::uint64_t count) {
  const std::string url =
      urlBuilder_(baseURL, "/e2ee/tags", true, {{"start", std::to_string(start)}, {"count", std::to_string(count)}});
  const auto response = httpRequest(url, requestOptions(10));
  if (response.status != 200) throw E2EEError("Failed to fetch E2EE tags: HTTP " + std::to_string(response.status));
  const auto body = util::parseBoundedJsonOrDiscarded(response.body);
  if (body.is_discarded() || !body.is_object()) throw E2EEError("Failed to fetch E2EE tags: invalid JSON");
  const auto tags = body.find("tags");
  if (tags == body.end() || tags->is_null()) return {};
  try {
    return e2ee::tagListFromJson(*tags);
  } catch (const nlohmann::json::exception& error) {
    throw E2EEError(std::string("Failed to fetch E2EE tags: ") + error.what());
  }
}

std::unique_ptr<e2ee::HTTPStreamDecryptor> E2EEClient::createHTTPDecryptor(const e2ee::E2EEContext& context,
                                                                           std::uint64_t resumePosition) {
  if (context.chunkSize == 0) throw E2EEError("E2EE chunk size must be positive");
  // Rounds down to the block that contains the resume position. With blocks of 1000 bytes,
  // position 2500 gives index 2, the block that starts at byte 2000.
  const std::uint64_t startIndex = resumePosition / context.chunkSize;
  // Embedded tags win over the route: the decryptor gets an empty fetcher and the whole list. This
  // comes before the baseURL test because no request is needed in this case.
  if (!embeddedTags_.empty()) {
    logger()->debug("[E2EE] Using embedded tags for HTTP decryptor ({} tags)", embeddedTags_.size());
    return std::make_unique<e2ee::HTTPStreamDecryptor>(context, startIndex, e2ee::TagFetcher{}, embeddedTags_);
  }
  if (context.baseURL.empty()) throw E2EEError("baseURL not found in E2EE context");
  const std::string base = context.baseURL;
  // The fetcher owns a copy of the URL, so the context may go away after this call. It also holds
  // this client by pointer, so the client must outlive the decryptor.
  e2ee::TagFetcher fetcher = [this, base](std::uint64_t start, std::uint64_t count) {
    return fetchTags(base, start, count);
  };
  return std::make_unique<e2ee::HTTPStreamDecryptor>(context, startIndex, std::move(fetcher));
}

// Takes no start index and no tag source, unlike the HTTP variant; the context is all it is given.
std::unique_ptr<e2ee::WebRTCStreamDecryptor> E2EEClient::createWebRTCDecryptor(const e2ee::E2EEContext& context) {
  return std::make_unique<e2ee::WebRTCStreamDecryptor>(context);
}

}  // namespace qvn::downloader
