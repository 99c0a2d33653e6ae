#pragma once
// Bytes carried per tunnel domain, as clients report them after each download; kept in its own
// SQLite file (tunnel-usage.sqlite3) beside the account database.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace qvn::service {

struct UsageTotal {
  std::uint64_t bytes = 0;
  std::uint64_t reports = 0;
};

class TunnelUsage {
 public:
  explicit TunnelUsage(const std::string& path);
  ~TunnelUsage();
  TunnelUsage(const TunnelUsage&) = delete;
  TunnelUsage& operator=(const TunnelUsage&) = delete;

  void record(const std::string& domain, std::uint64_t bytes, std::int64_t now);
  UsageTotal total(const std::string& domain);

 private:
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace qvn::service
