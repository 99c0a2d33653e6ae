#pragma once
// The store in a PostgreSQL database that several service processes share: every piece of state,
// the keys included, lives in its tables. The schema is brought up to date by numbered migrations
// under an advisory lock, so instances starting together migrate once.
#include <string>

#include "tools/service/PgPool.hpp"
#include "tools/service/Store.hpp"

namespace qvn::service {

class PostgresStore final : public Store {
 public:
  // url: postgresql://...; connections: how many request threads may run statements at once.
  PostgresStore(const std::string& url, std::size_t connections);

  int schemaVersion() override;

  std::optional<Account> findAccountBySerial(const std::string& serialNumber) override;
  std::optional<Account> findAccountByEmail(const std::string& email) override;
  Account ensureAccount(const std::string& email, const std::string& newSerialNumber, std::int64_t now) override;
  void insertLogin(const Login& login) override;
  std::optional<Login> latestOpenLogin(const std::string& email, std::int64_t now) override;
  int countLiveLogins(const std::string& email, std::int64_t now) override;
  std::optional<Login> findLogin(const std::string& queryToken) override;
  std::optional<Login> findVerifiedLoginForWindow(const std::string& windowSession, std::int64_t now) override;
  void recordFailedAttempt(const std::string& queryToken) override;
  void markLoginVerified(const std::string& queryToken) override;
  bool consumeLogin(const std::string& queryToken) override;
  void insertBinding(const PendingBinding& binding) override;
  std::optional<PendingBinding> takeBinding(const std::string& nonce, std::int64_t now) override;
  void upsertDevice(const Device& device) override;
  std::optional<Device> findDevice(const std::string& deviceId, const std::string& serialNumber) override;
  void purgeExpired(std::int64_t now) override;
  std::string ensureSecret(const std::string& name, const std::string& candidate) override;
  std::optional<std::string> findSecret(const std::string& name) override;
  void replaceSecret(const std::string& name, const std::string& value) override;
  bool acquireLease(const std::string& name, const std::string& holder, std::int64_t now,
                    std::int64_t seconds) override;
  Reservation reserveUpload(const Upload& upload, std::int64_t quotaBytes, std::int64_t now) override;
  std::optional<Upload> findUpload(const std::string& uid) override;
  std::optional<Upload> findItem(const std::string& itemId) override;
  std::int64_t accountUsage(const std::string& serialNumber, std::int64_t now) override;
  void recordChunk(const std::string& uid, const ChunkRecord& chunk) override;
  std::vector<ChunkRecord> listChunks(const std::string& uid) override;
  bool commitUpload(const std::string& uid, const std::string& e2eeData) override;
  bool endUpload(const std::string& uid, std::int64_t expires) override;
  bool markReady(const std::string& uid) override;
  bool markFailed(const std::string& uid, const std::string& message) override;
  std::int64_t countDownload(const std::string& itemId) override;
  std::vector<Upload> expiredUploads(std::int64_t now) override;
  void deleteUpload(const std::string& uid) override;
  void recordTunnelUsage(const std::string& domain, std::int64_t bytes, std::int64_t now) override;
  TunnelUsageTotal tunnelUsage(const std::string& domain) override;

 private:
  void migrate();
  PgResult run(const char* sql, const std::vector<PgValue>& values = {});

  PgPool pool_;
};

// True for the URLs PostgresStore takes (postgresql:// and postgres://).
bool isPostgresUrl(const std::string& url);

}  // namespace qvn::service
