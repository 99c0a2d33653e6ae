/*
 * Puts the Store interface on a single sqlite3 connection that this object owns. Request threads
 * share that connection, so calls take turns on mutex_, while named secrets are kept through
 * secrets_ instead of a table. The constructor has to finish opening and migrating before any
 * other method can rely on the tables.
 */
#pragma once
// The store in one SQLite file (WAL), its schema brought up to date by numbered migrations; the
// secrets are files beside it (SecretFiles).
#include <memory>
#include <mutex>
#include <string>

#include "tools/service/SecretFiles.hpp"
#include "tools/service/Store.hpp"

// Only a pointer to the connection appears here, so this declaration spares includers the SQLite
// header.
struct sqlite3;

namespace qvn::service {

class SqliteStore final : public Store {
 public:
  // Opens or creates the file and applies the migrations it lacks; raises std::runtime_error.
  explicit SqliteStore(const std::string& path);
  ~SqliteStore() override;
  // The object owns a connection and a mutex. Declaring the copies deleted also suppresses moves,
  // so a Store reference held elsewhere keeps pointing at the same object.
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  int schemaVersion() override;

  std::optional<Account> findAccountBySerial(const std::string& serialNumber) override;
  std::optional<Account> findAccountByEmail(const std::string& email) override;
  // The returned serial number differs from newSerialNumber when the e-mail already has an
  // account, so callers must go on with the returned one.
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
  // With a quota of 100 and 40 in use, two simultaneous uploads of 40 cannot both pass: the first
  // brings usage to 80, the second would make 120.
  Reservation reserveUpload(const Upload& upload, std::int64_t quotaBytes, std::int64_t now) override;
  std::optional<Upload> findUpload(const std::string& uid) override;
  std::optional<Upload> findItem(const std::string& itemId) override;
  std::int64_t accountUsage(const std::string& serialNumber, std::int64_t now) override;
  void recordChunk(const std::string& uid, const ChunkRecord& chunk) override;
  std::vector<ChunkRecord> listChunks(const std::string& uid) override;
  bool commitUpload(const std::string& uid, const std::string& e2eeData) override;
  // True does not prove that the state changed: a repeated call on an ended upload also gives
  // true, whereas a repeated markReady gives false.
  bool endUpload(const std::string& uid, std::int64_t expires) override;
  bool markReady(const std::string& uid) override;
  bool markFailed(const std::string& uid, const std::string& message) override;
  std::int64_t countDownload(const std::string& itemId) override;
  std::vector<Upload> expiredUploads(std::int64_t now) override;
  void deleteUpload(const std::string& uid) override;
  void recordTunnelUsage(const std::string& domain, std::int64_t bytes, std::int64_t now) override;
  TunnelUsageTotal tunnelUsage(const std::string& domain) override;

 private:
  class Statement;
  void execute(const char* sql);
  void migrate();
  std::optional<Login> oneLogin(Statement& statement);
  std::optional<Upload> oneUpload(Statement& statement);

  struct Close {
    void operator()(sqlite3* db) const;
  };
  // If the constructor throws after this is set, ~SqliteStore does not run, but this member's
  // destructor still closes the connection.
  std::unique_ptr<sqlite3, Close> db_;
  // Not recursive: a method holding it must not call another that locks it. It orders threads of
  // this process only.
  std::mutex mutex_;  // one connection, one writer at a time
  SecretFiles secrets_;
};

}  // namespace qvn::service
