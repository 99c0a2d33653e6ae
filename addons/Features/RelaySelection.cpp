#include "addons/Features/RelaySelection.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/tunnel/TunnelErrors.hpp"
#include "bases/tunnel/TunnelHttp.hpp"
#include "bases/util/UniqueFd.hpp"

namespace qvn::addons::features {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("RelaySelection"); }

std::string domainOf(const json& record) {
  if (!record.is_object() || !record.contains("domain") || !record["domain"].is_string()) return "";
  return record["domain"].get<std::string>();
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Connects within the time left; throws std::runtime_error with the reason.
util::UniqueFd connectWithin(const addrinfo& address, Clock::time_point deadline) {
  util::UniqueFd fd(
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!fd) throw std::runtime_error(std::strerror(errno));
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) throw std::runtime_error(std::strerror(errno));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("timed out");
    pollfd p{fd.get(), POLLOUT, 0};
    // Short slices, so that Ctrl+C is noticed.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    kernel::throwIfInterrupted();
    if (ready < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
    if (ready <= 0) continue;
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw std::runtime_error(std::strerror(error));
    return fd;
  }
}

// Each record probed once: latency measured, then, under the threshold, validated and claimed.
class Probes {
 public:
  Probes(json& records, double threshold) : records_(records), threshold_(threshold) {}

  // Runs the probes on min(MAX_PROBES, n) threads and returns once every started probe has ended.
  void run() {
    const std::size_t workers = std::min(MAX_PROBES, records_.size());
    {
      std::vector<std::jthread> pool;
      pool.reserve(workers);
      for (std::size_t i = 0; i < workers; ++i) pool.emplace_back([this] { work(); });
    }
    if (error_) std::rethrow_exception(error_);
  }
  std::optional<std::size_t> claimed() const {
    const long index = claimed_.load();
    return index < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(index));
  }

 private:
  void work() {
    for (;;) {
      // Once a relay is claimed, or a probe failed, the probes not yet started are dropped.
      if (claimed_.load() >= 0 || failed_.load()) return;
      const std::size_t index = next_.fetch_add(1);
      if (index >= records_.size()) return;
      try {
        probe(index);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_ = true;
      }
    }
  }

  void probe(std::size_t index) {
    if (claimed_.load() >= 0) return;
    const std::string domain = domainOf(records_[index]);
    const auto latency = domain.empty() ? std::nullopt : getLatency(domain);
    {
      // Each probe writes only its own record, but json arrays are not safe for concurrent writes.
      std::lock_guard lock(mutex_);
      if (latency) records_[index]["latency"] = *latency;
    }
    if (!latency || *latency > threshold_ || claimed_.load() >= 0) return;
    json record;
    {
      std::lock_guard lock(mutex_);
      record = records_[index];
    }
    if (!validateRelay(record)) return;
    long expected = -1;
    claimed_.compare_exchange_strong(expected, static_cast<long>(index));
  }

  json& records_;
  double threshold_;
  std::atomic<std::size_t> next_{0};
  std::atomic<long> claimed_{-1};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace

std::optional<double> getLatency(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  try {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
      throw std::runtime_error(gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
    std::string lastError = "no address";
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
      try {
        util::UniqueFd fd = connectWithin(*a, deadline);
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ::shutdown(fd.get(), SHUT_RD);
        if (::close(fd.release()) != 0)
          logger()->debug("Failed to close socket in getLatency: {}", std::strerror(errno));
        return elapsed;
      } catch (const std::runtime_error& e) {
        lastError = e.what();
      }
    }
    throw std::runtime_error(lastError);
  } catch (const kernel::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    logger()->debug("Failed to connect to {}:{} for latency check: {}", host, port, e.what());
    return std::nullopt;
  }
}

bool validateRelay(const json& record) {
  const std::string domain = domainOf(record);
  if (domain.empty()) return false;
  try {
    tunnel::httpsGet("https://" + domain + "/", VALIDATION_TIMEOUT, domain);
    return true;
  } catch (const kernel::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("Unable to validate {} tunnel => {}.", domain, e.what());
    return false;
  }
}

json getLowLatencyTunnel(const RelayLister& listRelays, std::uint64_t size, double latencyThreshold) {
  json records = listRelays(size);
  if (records.is_object() && records.contains("message")) {
    const json& message = records["message"];
    throw tunnel::TunnelConnectionError(message.is_string() ? message.get<std::string>() : message.dump());
  }
  if (!records.is_array() || records.empty())
    throw tunnel::TunnelConnectionError(
        "Unable to get avaliable tunnels, due to server configuration or no tunnels available at this time.");

  Probes probes(records, latencyThreshold);
  probes.run();
  if (auto index = probes.claimed()) return records[*index];

  std::vector<std::size_t> answered;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].is_object() && records[i].contains("latency")) answered.push_back(i);
  if (answered.empty()) throw tunnel::TunnelConnectionError("Cannot connect to any Quorvane server.");
  std::stable_sort(answered.begin(), answered.end(), [&](std::size_t a, std::size_t b) {
    return records[a]["latency"].get<double>() < records[b]["latency"].get<double>();
  });
  for (std::size_t i : answered)
    if (validateRelay(records[i])) return records[i];
  throw tunnel::TunnelConnectionError("Cannot connect to any Quorvane server.");
}

}  // namespace qvn::addons::features
