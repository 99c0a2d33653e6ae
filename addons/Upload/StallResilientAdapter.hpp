#pragma once
// The transport of chunk uploads: every request on a fresh connection whose socket options make a
// stalled or dead peer fail within a bounded time (keep-alive probes, and on Linux TCP_USER_TIMEOUT
// at the stall time-out), TLS pinned to 1.2 while the workaround is on, and a small retry policy for
// transport failures inside one request.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/APIHandler.hpp"
#include "app/api/RequestError.hpp"
#include "bases/util/HeaderList.hpp"

namespace qvn::addons::upload {

// The transfer was stopped by its abort check (a cancelled run or Ctrl+C), not by the network.
class TransferAborted : public std::runtime_error {
 public:
  TransferAborted() : std::runtime_error("Transfer aborted") {}
};

// One request. The body pieces are sent back to back and must outlive send(); none means no body.
struct TransportRequest {
  std::string method = "GET";
  std::string url;
  util::HeaderList headers;
  std::optional<std::vector<std::string_view>> body;
  std::optional<RequestTimeout> timeout;           // connect, and read (seconds without progress)
  std::optional<std::chrono::milliseconds> limit;  // the whole request, retries included
  std::function<bool()> abort;                     // polled about once a second; true stops the transfer
};

// How many transport failures one request may retry.
struct TransportRetryPolicy {
  int total = 0;             // retries in all
  int connect = 0;           // after a failure to connect
  int read = 0;              // after a failure while sending or reading the response
  double backoffFactor = 0;  // the n-th retry waits factor × 2^(n−1) s, the first none
  // The workaround's policy (2 in all, 1 each, 0.5 s), else none.
  static TransportRetryPolicy forWorkaround(bool tls12Workaround);
  // The pause before retry number n (1-based).
  std::chrono::milliseconds delayBefore(int retry) const;
};

class StallResilientAdapter {
 public:
  StallResilientAdapter(long long stallTimeoutMs, bool isLinux, bool tls12Workaround);

  // The answer whatever its status; transport failures raise by kind (app/api/RequestError.hpp) once
  // the policy allows no more retries; TransferAborted when the abort check stopped it.
  HTTPResponse send(const TransportRequest& request) const;

  long long stallTimeoutMs() const { return stallTimeoutMs_; }
  const TransportRetryPolicy& retryPolicy() const { return policy_; }

  // Sets the socket options of a new connection on fd; 0 on success (errors are logged, not fatal).
  static int applySocketOptions(int fd, long long stallTimeoutMs, bool isLinux);

 private:
  long long stallTimeoutMs_;
  bool isLinux_;
  bool tls12Workaround_;
  TransportRetryPolicy policy_;
};

}  // namespace qvn::addons::upload
