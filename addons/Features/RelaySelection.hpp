#pragma once
// Chooses the relay a share goes through among those the service lists for its size: every relay
// is probed from here at once (at most 8 at a time); the first that answers within the threshold
// and validates over HTTPS wins, else the fastest that validates.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::addons::features {

inline constexpr double LATENCY_THRESHOLD_MS = 40;
inline constexpr int PROBE_PORT = 443;
inline constexpr std::chrono::seconds PROBE_TIMEOUT{5};
inline constexpr std::chrono::seconds VALIDATION_TIMEOUT{5};
inline constexpr std::size_t MAX_PROBES = 8;

// The service's answer to "tunnels?size=<size>": a list of relay records, or an object with "message".
using RelayLister = std::function<nlohmann::json(std::uint64_t size)>;

// The chosen relay record, with "latency" in milliseconds. Raises tunnel::TunnelConnectionError
// with the service's message, "Unable to get avaliable tunnels, ..." for an empty list, or
// "Cannot connect to any Quorvane server."; an error inside a probe is raised as it is.
nlohmann::json getLowLatencyTunnel(const RelayLister& listRelays, std::uint64_t size,
                                   double latencyThreshold = LATENCY_THRESHOLD_MS);

// Milliseconds to open a TCP connection to host:port, name resolution included; absent when it
// fails or takes longer than timeout.
std::optional<double> getLatency(const std::string& host, int port = PROBE_PORT,
                                 std::chrono::milliseconds timeout = PROBE_TIMEOUT);

// Whether https://<domain>/ answers at all; a record without "domain" never does.
bool validateRelay(const nlohmann::json& record);

}  // namespace qvn::addons::features
