#pragma once
// What the service keeps between requests, behind an interface so that another database can take
// SQLite's place. Every method is one transaction and safe to call from any request thread.
// Several processes may share one store: nothing a request depends on lives only in one of them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One upload: the session while chunks arrive, then the stored item its link serves.
// state: "open" (announced, chunks arriving), "ended" (the client said it is complete),
// "ready" (verified and served), "failed" (broken; message says why).
struct Upload {
  std::string uid;     // the client's upload id, also the name of its bytes in the storage
  std::string itemId;  // the link's id: "0." followed by random text
  std::string serialNumber;
  std::string retention;  // a retention name, e.g. "6 hours"
  std::string fileName;
  std::int64_t fileSize = 0;
  std::int64_t chunkSize = 0;
  std::int64_t totalChunks = 0;
  bool e2ee = false;
  std::string mode;          // "push" or "pull"
  std::string contextNonce;  // random hex; the context handed out is an HMAC over uid and this
  std::string state = "open";
  std::string message;
  std::string e2eeData;  // the commit's "e2ee" object as JSON text; empty until committed
  std::int64_t created = 0;
  std::int64_t expires = 0;  // the sweeper deletes the upload and its bytes at this time
  std::int64_t downloads = 0;
};

// A chunk the service received and verified.
struct ChunkRecord {
  std::int64_t index = 0;  // 1-based, as the client numbers them
  std::int64_t size = 0;
  std::uint32_t checksum = 0;  // CRC-32C of the stored bytes
};

enum class Reservation { Reserved, QuotaExceeded, Duplicate };

// What clients reported carrying through one tunnel domain.
struct TunnelUsageTotal {
  std::int64_t bytes = 0;
  std::int64_t reports = 0;
  std::int64_t lastReport = 0;  // Unix seconds of the latest report; 0 when there is none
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

  // Inserts the upload when its account's live uploads (not failed, not expired at now) plus this
  // one stay within quotaBytes and no upload has its uid: the check and the insert are one step.
  virtual Reservation reserveUpload(const Upload& upload, std::int64_t quotaBytes, std::int64_t now) = 0;
  virtual std::optional<Upload> findUpload(const std::string& uid) = 0;
  virtual std::optional<Upload> findItem(const std::string& itemId) = 0;
  // Bytes of the account's live uploads at now: what counts against its quota.
  virtual std::int64_t accountUsage(const std::string& serialNumber, std::int64_t now) = 0;
  // Records (or replaces, for a chunk sent again) one verified chunk.
  virtual void recordChunk(const std::string& uid, const ChunkRecord& chunk) = 0;
  // The upload's chunks in index order.
  virtual std::vector<ChunkRecord> listChunks(const std::string& uid) = 0;
  // Keeps the commit's encryption data; false unless the upload is open or ended.
  virtual bool commitUpload(const std::string& uid, const std::string& e2eeData) = 0;
  // open -> ended with the item's expiry; an ended or ready upload stays as it is. False when failed
  // or unknown.
  virtual bool endUpload(const std::string& uid, std::int64_t expires) = 0;
  // ended -> ready; false otherwise.
  virtual bool markReady(const std::string& uid) = 0;
  // Any state but ready -> failed with the reason; false when ready or unknown.
  virtual bool markFailed(const std::string& uid, const std::string& message) = 0;
  // Counts one download of a ready item; returns the new count (0 when there is no such item).
  virtual std::int64_t countDownload(const std::string& itemId) = 0;
  // Uploads whose expiry is at or before now, for the sweeper to remove.
  virtual std::vector<Upload> expiredUploads(std::int64_t now) = 0;
  // Removes the upload and its chunk records.
  virtual void deleteUpload(const std::string& uid) = 0;

  // Adds one report of bytes carried through the tunnel domain to its totals.
  virtual void recordTunnelUsage(const std::string& domain, std::int64_t bytes, std::int64_t now) = 0;
  // The domain's totals; zeros when nothing was reported for it.
  virtual TunnelUsageTotal tunnelUsage(const std::string& domain) = 0;
};

}  // namespace qvn::service
