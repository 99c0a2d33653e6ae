#pragma once
// One chunk request of a push upload: the checksum of what is sent, the raw PUT form with the
// X-Upload-* headers or the multipart POST form, the service's checksum compared with ours, and every
// failure turned into a failed reply with its message.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "addons/Upload/ServerContext.hpp"
#include "addons/Upload/UploadAPIHandler.hpp"

namespace qvn::addons::upload {

// What every chunk request of one upload names.
struct ChunkTarget {
  std::string uid;
  std::string retention;
  std::string fileName;
  std::uint64_t size = 0;
  std::string serialNumber;
  std::uint64_t totalChunks = 0;
  std::string method = "POST";         // "PUT" in any letter case: the raw form
  std::vector<std::string> endpoints;  // one per chunk, 1-based in use
};

// The chunk attempt ran past its whole-attempt limit (the executor time-out).
class ChunkAttemptExpired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ChunkLimits {
  double connectAndReadSeconds = 600;
  std::chrono::milliseconds attemptLimit{3600000};
  std::function<bool()> abort;  // true stops the transfer (TransferAborted passes through)
};

// The reply of the service for chunk k, or {"success": false, "message": ...}. Raises only
// TransferAborted and ChunkAttemptExpired.
nlohmann::json sendChunk(const UploadAPIHandler& client, ServerContext& context, const ChunkTarget& target,
                         std::uint64_t k, std::string_view bytes, const ChunkLimits& limits);

// The message of a failed chunk request by the error's kind ("Timeout for chunk 3 after 1.5s", ...).
std::string chunkFailureMessage(const std::exception_ptr& error, std::uint64_t k, double elapsedSeconds);

}  // namespace qvn::addons::upload
