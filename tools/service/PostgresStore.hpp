#pragma once
// The store in a PostgreSQL database that several service processes share: every piece of state,
// the keys included, lives in its tables. The schema is brought up to date by numbered migrations
// under an advisory lock, so instances starting together migrate once.
#include <string>

#include "tools/service/PgConnection.hpp"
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

 private:
  void migrate();
  PgResult run(const char* sql, const std::vector<PgValue>& values = {});

  PgPool pool_;
};

// True for the URLs PostgresStore takes (postgresql:// and postgres://).
bool isPostgresUrl(const std::string& url);

}  // namespace qvn::service
