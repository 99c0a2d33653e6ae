#pragma once
// What the service keeps between requests, behind an interface so that another database can take
// SQLite's place. Every method is one transaction and safe to call from any request thread.
// Several processes may share one store: nothing a request depends on lives only in one of them.
#include <cstdint>
#include <optional>
#include <string>

namespace qvn::service {

struct Account {
  std::string serialNumber;
  std::string email;
  std::int64_t created = 0;
};

// One e-mail login: the code sent, who asked, and how far it got.
struct Login {
  std::string queryToken;
  std::string email;
  std::string codeDigest;  // SHA-256 of the query token followed by the code, hex
  std::int64_t expires = 0;
  int attempts = 0;
  bool verified = false;
  bool consumed = false;
  std::string windowSession;  // the browser page's window identifier, empty for console logins
};

// A session token's nonce, waiting for the device to bind with it.
struct PendingBinding {
  std::string nonce;
  std::string serialNumber;
  std::string deviceId;
  std::int64_t expires = 0;
};

struct Device {
  std::string deviceId;
  std::string serialNumber;
  std::string publicKey;  // base64 DER SubjectPublicKeyInfo
  std::int64_t lastSeen = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // The schema version the numbered migrations brought the database to.
  virtual int schemaVersion() = 0;

  virtual std::optional<Account> findAccountBySerial(const std::string& serialNumber) = 0;
  virtual std::optional<Account> findAccountByEmail(const std::string& email) = 0;
  // The account of this e-mail, created with the given serial number when there is none.
  virtual Account ensureAccount(const std::string& email, const std::string& newSerialNumber, std::int64_t now) = 0;

  virtual void insertLogin(const Login& login) = 0;
  // The newest login of this e-mail that is neither consumed nor expired.
  virtual std::optional<Login> latestOpenLogin(const std::string& email, std::int64_t now) = 0;
  // Logins of this e-mail that have not expired at now, consumed or not.
  virtual int countLiveLogins(const std::string& email, std::int64_t now) = 0;
  virtual std::optional<Login> findLogin(const std::string& queryToken) = 0;
  virtual std::optional<Login> findVerifiedLoginForWindow(const std::string& windowSession, std::int64_t now) = 0;
  virtual void recordFailedAttempt(const std::string& queryToken) = 0;
  virtual void markLoginVerified(const std::string& queryToken) = 0;
  // True for the one caller that consumes a verified, unconsumed login.
  virtual bool consumeLogin(const std::string& queryToken) = 0;

  virtual void insertBinding(const PendingBinding& binding) = 0;
  // Removes and returns the binding of this nonce when it has not expired.
  virtual std::optional<PendingBinding> takeBinding(const std::string& nonce, std::int64_t now) = 0;

  virtual void upsertDevice(const Device& device) = 0;
  // A device is one identifier within one account: another account naming the same identifier
  // gets a device of its own instead of replacing this one.
  virtual std::optional<Device> findDevice(const std::string& deviceId, const std::string& serialNumber) = 0;

  // Drops logins and bindings that expired before now.
  virtual void purgeExpired(std::int64_t now) = 0;

  // Named secrets all instances share (the keys): candidate is stored only when the name has none,
  // and every caller gets the one stored value.
  virtual std::string ensureSecret(const std::string& name, const std::string& candidate) = 0;
  virtual std::optional<std::string> findSecret(const std::string& name) = 0;
  virtual void replaceSecret(const std::string& name, const std::string& value) = 0;

  // True when holder now holds the lease of this name until now + seconds: it was free, had
  // expired, or was already the holder's (which renews it). Periodic work runs in one instance.
  virtual bool acquireLease(const std::string& name, const std::string& holder, std::int64_t now,
                            std::int64_t seconds) = 0;
};

}  // namespace qvn::service
