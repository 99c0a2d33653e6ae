#pragma once
// The operations the service needs from an S3-compatible store, over libcurl, path-style
// (endpoint/bucket/key), signed with SigV4. Every call is synchronous and safe from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/service/s3/SigV4.hpp"

namespace qvn::service::s3 {

struct StoreLocation {
  std::string endpoint;  // http(s)://host[:port], without a path
  std::string bucket;
  std::string region = "us-east-1";
  Credentials credentials;
};

// A refusal or failure of the store; code and message come from its XML error when it sent one.
class S3Error : public std::runtime_error {
 public:
  S3Error(long status, std::string code, const std::string& message);
  long status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  long status_;
  std::string code_;
};

struct UploadedPart {
  int number = 0;
  std::string etag;  // as the store gives it, quotes included
  std::uint64_t size = 0;
};

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag;
};

// Receives a body as it arrives; returning false aborts the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size)>;

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

class S3Client {
 public:
  explicit S3Client(StoreLocation location);

  void createBucket() const;
  std::string createMultipartUpload(const std::string& key) const;
  // A URL that lets its holder PUT that one part until it expires, with no credentials.
  std::string presignUploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                std::chrono::seconds expires) const;
  std::vector<UploadedPart> listParts(const std::string& key, const std::string& uploadId) const;
  // Returns the object's ETag.
  std::string completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                      const std::vector<UploadedPart>& parts) const;
  void abortMultipartUpload(const std::string& key, const std::string& uploadId) const;
  // The ids of the unfinished multipart uploads of exactly this key, oldest first.
  std::vector<std::string> listMultipartUploads(const std::string& key) const;
  // Streams the object (or the range) into sink; returns the HTTP status (200 or 206).
  long getObject(const std::string& key, const std::optional<ByteRange>& range, const BodySink& sink) const;
  std::string presignGet(const std::string& key, std::chrono::seconds expires,
                         const std::string& contentDisposition = {}) const;
  void deleteObject(const std::string& key) const;
  // Nothing when the object does not exist.
  std::optional<ObjectInfo> headObject(const std::string& key) const;
  // A single PUT of a small object (tests and benchmarks prepare data with it).
  void putObject(const std::string& key, const std::string& body) const;

  const StoreLocation& location() const { return location_; }

 private:
  struct Reply;
  Reply send(const std::string& method, const std::string& key, const Pairs& query, const std::string& body,
             const Pairs& extraHeaders = {}, const BodySink* sink = nullptr) const;
  std::string objectPath(const std::string& key) const;
  std::string presign(const std::string& method, const std::string& key, Pairs query,
                      std::chrono::seconds expires) const;

  StoreLocation location_;
  std::string host_;  // Host header: host[:port] of the endpoint
  SigV4 signer_;
};

}  // namespace qvn::service::s3
