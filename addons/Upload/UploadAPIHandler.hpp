#pragma once
// The service client of chunk uploads and the commit: a fresh stall-resilient connection per request
// (StallResilientAdapter), so one client serves every upload worker without locking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/API/DefaultAPIHandler.hpp"
#include "addons/Upload/StallResilientAdapter.hpp"

namespace qvn::addons::upload {

// max(floor, chunk / (threshold MiB/s)) seconds in whole milliseconds; the floor alone without a chunk
// size (floor and threshold from the upload settings given).
long long calculateStallTimeoutMs(std::optional<std::uint64_t> chunkSize, long long minStallTimeoutSeconds,
                                  double stallSpeedThresholdMbps);

class UploadAPIHandler : public api::DefaultAPIHandler {
 public:
  // Any argument absent: the upload settings' stall time-out for the chunk size, the service's base URL.
  explicit UploadAPIHandler(std::optional<std::uint64_t> chunkSize = std::nullopt,
                            std::optional<long long> stallTimeoutMs = std::nullopt,
                            std::optional<std::string> baseUrl = std::nullopt);

  // An endpoint beginning with "http" is used unchanged, any other joined to the base URL under ns.
  std::string endpointURL(const std::string& endpoint, const std::string& ns = "") const;

  // post and put reach this; the session argument is ignored (every request has its own connection).
  nlohmann::json handle(const std::string& method, const std::string& endpoint, const std::string& ns,
                        api::HttpSession* session, const RequestOptions& options) override;

  // A request whose body is sent from the pieces given, without copying them; status errors and
  // bodies that are not JSON raise like handle().
  nlohmann::json send(TransportRequest request) const;

  long long stallTimeoutMs() const { return adapter_.stallTimeoutMs(); }
  std::optional<std::uint64_t> chunkSize() const { return chunkSize_; }

 private:
  std::optional<std::uint64_t> chunkSize_;
  StallResilientAdapter adapter_;
};

}  // namespace qvn::addons::upload
