#pragma once
// AWS Signature Version 4: the Authorization header of a request, and the query of a pre-signed URL.
// Paths are encoded the way S3 wants them: each segment once, never normalised.
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::service::s3 {

// Never logged or printed; only the access key id may appear in a request.
struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // temporary credentials only
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The payload hash of a pre-signed URL, and of a streamed body signed without its hash.
inline constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

struct SignRequest {
  std::string method;
  std::string path;         // decoded, starting with '/'
  Pairs query;              // decoded names and values
  Pairs headers;            // including Host; all of them are signed
  std::string payloadHash;  // lower-case hex SHA-256 of the body, or UNSIGNED_PAYLOAD
};

// The timestamp form SigV4 uses, 20150830T123600Z (UTC).
std::string amzDate(std::time_t when);
// Hex SHA-256, the payload hash of a body held in memory.
std::string sha256Hex(std::string_view data);
// The path as it goes on the wire and into the canonical request.
std::string encodePath(std::string_view path);
// Encoded and sorted by name, then value: both the canonical query and what goes after '?'.
std::string encodeQuery(const Pairs& query);

class SigV4 {
 public:
  SigV4(Credentials credentials, std::string region, std::string service);

  std::string canonicalRequest(const SignRequest& request) const;

  // The headers to send besides the request's own: X-Amz-Date, X-Amz-Content-Sha256 when
  // sendPayloadHash (S3 wants it), X-Amz-Security-Token with temporary credentials, Authorization.
  Pairs signHeaders(SignRequest request, std::time_t now, bool sendPayloadHash) const;

  // The query of a pre-signed URL: the request's own parameters and the X-Amz-* ones, signature last.
  std::string presignQuery(SignRequest request, std::time_t now, std::chrono::seconds expires) const;

  const std::string& region() const { return region_; }

 private:
  std::string scope(const std::string& date) const;
  std::string signature(const std::string& canonical, const std::string& timestamp) const;

  Credentials credentials_;
  std::string region_;
  std::string service_;
};

}  // namespace qvn::service::s3
