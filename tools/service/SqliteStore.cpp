#include "tools/service/SqliteStore.hpp"

#include <stdexcept>
#include <vector>

#include <sqlite3.h>

namespace qvn::service {

namespace {

// Each entry moves the schema from version i to i + 1; never edit one that has shipped.
const std::vector<const char*> MIGRATIONS = {
    R"(CREATE TABLE accounts (
         serial_number TEXT PRIMARY KEY,
         email TEXT NOT NULL UNIQUE,
         created INTEGER NOT NULL);
       CREATE TABLE logins (
         query_token TEXT PRIMARY KEY,
         email TEXT NOT NULL,
         code_digest TEXT NOT NULL,
         expires INTEGER NOT NULL,
         attempts INTEGER NOT NULL DEFAULT 0,
         verified INTEGER NOT NULL DEFAULT 0,
         consumed INTEGER NOT NULL DEFAULT 0,
         window_session TEXT NOT NULL DEFAULT '',
         created INTEGER NOT NULL);
       CREATE INDEX logins_email ON logins(email, created);
       CREATE TABLE bindings (
         nonce TEXT PRIMARY KEY,
         serial_number TEXT NOT NULL,
         device_id TEXT NOT NULL,
         expires INTEGER NOT NULL);
       CREATE TABLE devices (
         device_id TEXT PRIMARY KEY,
         serial_number TEXT NOT NULL REFERENCES accounts(serial_number),
         public_key TEXT NOT NULL,
         last_seen INTEGER NOT NULL);)",
    R"(CREATE INDEX logins_window ON logins(window_session) WHERE window_session != '';)",
    R"(CREATE TABLE devices_by_account (
         device_id TEXT NOT NULL,
         serial_number TEXT NOT NULL REFERENCES accounts(serial_number),
         public_key TEXT NOT NULL,
         last_seen INTEGER NOT NULL,
         PRIMARY KEY (device_id, serial_number));
       INSERT INTO devices_by_account SELECT device_id, serial_number, public_key, last_seen FROM devices;
       DROP TABLE devices;
       ALTER TABLE devices_by_account RENAME TO devices;)",
    R"(CREATE TABLE uploads (
         uid TEXT PRIMARY KEY,
         item_id TEXT NOT NULL UNIQUE,
         serial_number TEXT NOT NULL,
         retention TEXT NOT NULL,
         file_name TEXT NOT NULL,
         file_size INTEGER NOT NULL,
         chunk_size INTEGER NOT NULL,
         total_chunks INTEGER NOT NULL,
         e2ee INTEGER NOT NULL,
         mode TEXT NOT NULL,
         context_nonce TEXT NOT NULL,
         state TEXT NOT NULL,
         message TEXT NOT NULL DEFAULT '',
         e2ee_data TEXT NOT NULL DEFAULT '',
         created INTEGER NOT NULL,
         expires INTEGER NOT NULL,
         downloads INTEGER NOT NULL DEFAULT 0);
       CREATE INDEX uploads_account ON uploads(serial_number, expires);
       CREATE INDEX uploads_expires ON uploads(expires);
       CREATE TABLE upload_chunks (
         uid TEXT NOT NULL REFERENCES uploads(uid) ON DELETE CASCADE,
         chunk_index INTEGER NOT NULL,
         size INTEGER NOT NULL,
         checksum INTEGER NOT NULL,
         PRIMARY KEY (uid, chunk_index));)",
    R"(CREATE TABLE leases (
         name TEXT PRIMARY KEY,
         holder TEXT NOT NULL,
         expires INTEGER NOT NULL);)",
    R"(CREATE TABLE tunnel_usage (
         domain TEXT PRIMARY KEY,
         bytes INTEGER NOT NULL,
         reports INTEGER NOT NULL,
         last_report INTEGER NOT NULL);)",
};

// Gives the directory in which the secrets live: "data/a.db" gives "data", "a.db" gives "." and
// "/a.db" gives "/".
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The message is the connection's latest one, so this must be called before anything else uses db.
std::runtime_error sqliteError(sqlite3* db, const std::string& what) {
  return std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

}  // namespace

// Owns one prepared statement for the length of a scope and finalizes it on every way out,
// exceptions included. Parameters count from 1 and result columns from 0, as in SQLite itself.
class SqliteStore::Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // When preparing fails, SQLite leaves statement_ null, so nothing leaks although the
    // destructor does not run for a constructor that throws.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) throw sqliteError(db, "prepare");
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the argument may be a temporary.
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw sqliteError(db_, "step");
  }
  std::string text(int column) {
    auto p = sqlite3_column_text(statement_, column);
    // SQL NULL reads as an empty string. Taking the byte count from SQLite keeps text with
    // embedded zero bytes whole.
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(statement_, column)) : "";
  }
  std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
  // The count belongs to the connection, not to this statement, so it must be read under the same
  // lock and before another INSERT, UPDATE or DELETE runs.
  int changes() { return sqlite3_changes(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

void SqliteStore::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

SqliteStore::SqliteStore(const std::string& path) : secrets_(directoryOf(path)) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually returns a handle even when opening fails. Owning it before the check lets the
  // error text be read from it and still gets it closed.
  db_.reset(raw);
  if (rc != SQLITE_OK) throw sqliteError(raw, "Cannot open " + path);
  // Waits up to 5 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  execute("PRAGMA journal_mode=WAL");
  execute("PRAGMA synchronous=NORMAL");
  execute("PRAGMA foreign_keys=ON");
  migrate();
}

SqliteStore::~SqliteStore() = default;

// Runs SQL that needs neither parameters nor results, and may hold several statements, as the
// migrations do. It does not lock: callers hold mutex_ or are still in the constructor.
void SqliteStore::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error(std::string("SQLite: ") + text);
  }
}

int SqliteStore::schemaVersion() {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "PRAGMA user_version");
  s.step();
  return static_cast<int>(s.integer(0));
}

// user_version counts the applied entries of MIGRATIONS. A database at version 4 runs entries 4
// and 5 of the six and ends at version 6; one that is up to date skips the loop.
void SqliteStore::migrate() {
  int version = 0;
  {
    Statement s(db_.get(), "PRAGMA user_version");
    s.step();
    version = static_cast<int>(s.integer(0));
  }
  // A newer program may have changed tables in ways these queries do not know, so starting is
  // refused.
  if (version > static_cast<int>(MIGRATIONS.size()))
    throw std::runtime_error("The database schema (version " + std::to_string(version) +
                             ") is newer than this program");
  for (auto i = static_cast<std::size_t>(version); i < MIGRATIONS.size(); ++i) {
    // Each entry and its new version number commit together, so a failure leaves the database at
    // the last complete version and the next start resumes there.
    execute("BEGIN IMMEDIATE");
    try {
      execute(MIGRATIONS[i]);
      execute(("PRAGMA user_version=" + std::to_string(i + 1)).c_str());
      execute("COMMIT");
    } catch (...) {
      execute("ROLLBACK");
      throw;
    }
  }
}

std::optional<Account> SqliteStore::findAccountBySerial(const std::string& serialNumber) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "SELECT serial_number, email, created FROM accounts WHERE serial_number = ?");
  s.bind(1, serialNumber);
  if (!s.step()) return std::nullopt;
  return Account{s.text(0), s.text(1), s.integer(2)};
}

// The comparison is exact, so addresses that differ only in letter case are different accounts.
std::optional<Account> SqliteStore::findAccountByEmail(const std::string& email) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "SELECT serial_number, email, created FROM accounts WHERE email = ?");
  s.bind(1, email);
  if (!s.step()) return std::nullopt;
  return Account{s.text(0), s.text(1), s.integer(2)};
}

// Returns the existing account when the email is known, and newSerialNumber is then dropped.
// Inserting first and reading afterwards gives the same answer to all callers, even if two
// processes register one email at once.
Account SqliteStore::ensureAccount(const std::string& email, const std::string& newSerialNumber, std::int64_t now) {
  {
    // The block releases mutex_ before findAccountByEmail, which locks it itself.
    std::lock_guard lock(mutex_);
    Statement s(db_.get(), "INSERT OR IGNORE INTO accounts(serial_number, email, created) VALUES (?, ?, ?)");
    s.bind(1, newSerialNumber).bind(2, email).bind(3, now).step();
  }
  auto account = findAccountByEmail(email);
  // Reached, for example, when the new serial number already belongs to another email: the insert
  // is ignored on that conflict too, and the lookup then finds nothing.
  if (!account) throw std::runtime_error("Account not stored");
  return *account;
}

// attempts, verified and consumed are not written from login; a new row starts with the schema's
// default of 0 for each. A repeated query token violates the primary key and raises.
void SqliteStore::insertLogin(const Login& login) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "INSERT INTO logins(query_token, email, code_digest, expires, window_session, created) "
              "VALUES (?, ?, ?, ?, ?, strftime('%s','now'))");
  s.bind(1, login.queryToken).bind(2, login.email).bind(3, login.codeDigest).bind(4, login.expires);
  s.bind(5, login.windowSession).step();
}

namespace {
// oneLogin reads these columns by position, so a change in their order or number must be made
// there as well.
constexpr const char* LOGIN_COLUMNS =
    "SELECT query_token, email, code_digest, expires, attempts, verified, consumed, window_session FROM logins ";
}

std::optional<Login> SqliteStore::oneLogin(Statement& s) {
  if (!s.step()) return std::nullopt;
  Login login;
  login.queryToken = s.text(0);
  login.email = s.text(1);
  login.codeDigest = s.text(2);
  login.expires = s.integer(3);
  login.attempts = static_cast<int>(s.integer(4));
  login.verified = s.integer(5) != 0;
  login.consumed = s.integer(6) != 0;
  login.windowSession = s.text(7);
  return login;
}

// rowid grows with each insert, so it picks the newest login even when several fall into the same
// second. The login need not be verified yet.
std::optional<Login> SqliteStore::latestOpenLogin(const std::string& email, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), (std::string(LOGIN_COLUMNS) +
                          "WHERE email = ? AND consumed = 0 AND expires > ? ORDER BY rowid DESC LIMIT 1")
                             .c_str());
  s.bind(1, email).bind(2, now);
  return oneLogin(s);
}

// Consumed logins count as well until they expire, unlike in latestOpenLogin.
int SqliteStore::countLiveLogins(const std::string& email, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "SELECT count(*) FROM logins WHERE email = ? AND expires > ?");
  s.bind(1, email).bind(2, now);
  s.step();
  return static_cast<int>(s.integer(0));
}

std::optional<Login> SqliteStore::findLogin(const std::string& queryToken) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), (std::string(LOGIN_COLUMNS) + "WHERE query_token = ?").c_str());
  s.bind(1, queryToken);
  return oneLogin(s);
}

std::optional<Login> SqliteStore::findVerifiedLoginForWindow(const std::string& windowSession, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), (std::string(LOGIN_COLUMNS) +
                          "WHERE window_session = ? AND verified = 1 AND consumed = 0 AND expires > ? "
                          "ORDER BY rowid DESC LIMIT 1")
                             .c_str());
  s.bind(1, windowSession).bind(2, now);
  return oneLogin(s);
}

// The addition happens in the database, so attempts made at the same time are all counted. An
// unknown token changes nothing and raises nothing.
void SqliteStore::recordFailedAttempt(const std::string& queryToken) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE logins SET attempts = attempts + 1 WHERE query_token = ?");
  s.bind(1, queryToken).step();
}

void SqliteStore::markLoginVerified(const std::string& queryToken) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE logins SET verified = 1 WHERE query_token = ?");
  s.bind(1, queryToken).step();
}

// Testing and setting the flag in one UPDATE makes a login usable once: of two callers, also in
// different processes, just one sees a changed row and gets true. An unverified login stays
// unconsumed.
bool SqliteStore::consumeLogin(const std::string& queryToken) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE logins SET consumed = 1 WHERE query_token = ? AND verified = 1 AND consumed = 0");
  s.bind(1, queryToken).step();
  return s.changes() == 1;
}

void SqliteStore::insertBinding(const PendingBinding& binding) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "INSERT INTO bindings(nonce, serial_number, device_id, expires) VALUES (?, ?, ?, ?)");
  s.bind(1, binding.nonce).bind(2, binding.serialNumber).bind(3, binding.deviceId).bind(4, binding.expires).step();
}

// A binding can be taken once. It is deleted even when it turns out to have expired: with expires
// 1000 and now 1000 the row goes and the caller gets nothing.
std::optional<PendingBinding> SqliteStore::takeBinding(const std::string& nonce, std::int64_t now) {
  std::lock_guard lock(mutex_);
  PendingBinding binding;
  {
    Statement s(db_.get(), "SELECT nonce, serial_number, device_id, expires FROM bindings WHERE nonce = ?");
    s.bind(1, nonce);
    if (!s.step()) return std::nullopt;
    binding = {s.text(0), s.text(1), s.text(2), s.integer(3)};
  }
  Statement remove(db_.get(), "DELETE FROM bindings WHERE nonce = ?");
  remove.bind(1, nonce).step();
  // No deleted row means another process took the binding between the SELECT and the DELETE, so
  // this caller must not use it.
  if (remove.changes() != 1 || binding.expires <= now) return std::nullopt;
  return binding;
}

// A device is identified by its id together with the account, so one device can be bound to
// several accounts with a key for each. Binding it again to the same account replaces the key. The
// account must exist, or the foreign key raises.
void SqliteStore::upsertDevice(const Device& device) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "INSERT INTO devices(device_id, serial_number, public_key, last_seen) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(device_id, serial_number) DO UPDATE SET "
              "public_key = excluded.public_key, last_seen = excluded.last_seen");
  s.bind(1, device.deviceId).bind(2, device.serialNumber).bind(3, device.publicKey).bind(4, device.lastSeen).step();
}

std::optional<Device> SqliteStore::findDevice(const std::string& deviceId, const std::string& serialNumber) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "SELECT device_id, serial_number, public_key, last_seen FROM devices "
              "WHERE device_id = ? AND serial_number = ?");
  s.bind(1, deviceId).bind(2, serialNumber);
  if (!s.step()) return std::nullopt;
  return Device{s.text(0), s.text(1), s.text(2), s.integer(3)};
}

// A row whose expiry equals now is already dead, which matches the "expires > ?" of the queries.
// Uploads are left alone here; they are listed by expiredUploads and removed one at a time by
// deleteUpload.
void SqliteStore::purgeExpired(std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement logins(db_.get(), "DELETE FROM logins WHERE expires <= ?");
  logins.bind(1, now).step();
  Statement bindings(db_.get(), "DELETE FROM bindings WHERE expires <= ?");
  bindings.bind(1, now).step();
}

namespace {
// The order is tied to the column numbers in oneUpload.
constexpr const char* UPLOAD_COLUMNS =
    "SELECT uid, item_id, serial_number, retention, file_name, file_size, chunk_size, total_chunks, e2ee, mode, "
    "context_nonce, state, message, e2ee_data, created, expires, downloads FROM uploads ";
}

// Steps the statement once and returns nothing when no row is left, so it serves single lookups as
// well as the loop in expiredUploads.
std::optional<Upload> SqliteStore::oneUpload(Statement& s) {
  if (!s.step()) return std::nullopt;
  Upload u;
  u.uid = s.text(0);
  u.itemId = s.text(1);
  u.serialNumber = s.text(2);
  u.retention = s.text(3);
  u.fileName = s.text(4);
  u.fileSize = s.integer(5);
  u.chunkSize = s.integer(6);
  u.totalChunks = s.integer(7);
  u.e2ee = s.integer(8) != 0;
  u.mode = s.text(9);
  u.contextNonce = s.text(10);
  u.state = s.text(11);
  u.message = s.text(12);
  u.e2eeData = s.text(13);
  u.created = s.integer(14);
  u.expires = s.integer(15);
  u.downloads = s.integer(16);
  return u;
}

// Checks for duplicates, then the quota, and inserts the row only if both pass; a duplicate is
// therefore reported as such even when the quota is also exceeded. The declared file size counts
// from this moment, before any chunk has arrived.
Reservation SqliteStore::reserveUpload(const Upload& u, std::int64_t quotaBytes, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock before the first read. Otherwise two processes could both see
  // enough free quota and together exceed it.
  execute("BEGIN IMMEDIATE");
  try {
    Reservation result = Reservation::Reserved;
    {
      Statement exists(db_.get(), "SELECT 1 FROM uploads WHERE uid = ? OR item_id = ?");
      exists.bind(1, u.uid).bind(2, u.itemId);
      // Expired rows that have not been deleted yet still occupy their uid and item id.
      if (exists.step()) result = Reservation::Duplicate;
    }
    if (result == Reservation::Reserved) {
      Statement usage(db_.get(),
                      "SELECT coalesce(sum(file_size), 0) FROM uploads "
                      "WHERE serial_number = ? AND state != 'failed' AND expires > ?");
      usage.bind(1, u.serialNumber).bind(2, now);
      usage.step();
      // Filling the quota exactly is allowed: with 70 of 100 bytes in use, a file of 30 is
      // reserved and one of 31 is refused.
      if (usage.integer(0) + u.fileSize > quotaBytes) result = Reservation::QuotaExceeded;
    }
    if (result == Reservation::Reserved) {
      Statement s(db_.get(),
                  "INSERT INTO uploads(uid, item_id, serial_number, retention, file_name, file_size, chunk_size, "
                  "total_chunks, e2ee, mode, context_nonce, state, message, e2ee_data, created, expires, downloads) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      s.bind(1, u.uid).bind(2, u.itemId).bind(3, u.serialNumber).bind(4, u.retention).bind(5, u.fileName);
      s.bind(6, u.fileSize).bind(7, u.chunkSize).bind(8, u.totalChunks).bind(9, std::int64_t(u.e2ee ? 1 : 0));
      s.bind(10, u.mode).bind(11, u.contextNonce).bind(12, u.state).bind(13, u.message).bind(14, u.e2eeData);
      s.bind(15, u.created).bind(16, u.expires).bind(17, u.downloads).step();
    }
    // A refusal commits too; nothing was written, so this only ends the transaction.
    execute("COMMIT");
    return result;
  } catch (...) {
    execute("ROLLBACK");
    throw;
  }
}

// Returns the row whatever its state or expiry, as findItem does, so callers have to check both
// themselves.
std::optional<Upload> SqliteStore::findUpload(const std::string& uid) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), (std::string(UPLOAD_COLUMNS) + "WHERE uid = ?").c_str());
  s.bind(1, uid);
  return oneUpload(s);
}

std::optional<Upload> SqliteStore::findItem(const std::string& itemId) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), (std::string(UPLOAD_COLUMNS) + "WHERE item_id = ?").c_str());
  s.bind(1, itemId);
  return oneUpload(s);
}

// Applies the same conditions as the quota check in reserveUpload; change them together, or the
// reported usage will differ from the enforced one. coalesce turns the NULL that sum gives for no
// rows into 0.
std::int64_t SqliteStore::accountUsage(const std::string& serialNumber, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "SELECT coalesce(sum(file_size), 0) FROM uploads "
              "WHERE serial_number = ? AND state != 'failed' AND expires > ?");
  s.bind(1, serialNumber).bind(2, now);
  s.step();
  return s.integer(0);
}

// Sending a chunk again overwrites its record instead of adding a second one. The upload's row
// must exist, or the foreign key raises.
void SqliteStore::recordChunk(const std::string& uid, const ChunkRecord& chunk) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "INSERT INTO upload_chunks(uid, chunk_index, size, checksum) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(uid, chunk_index) DO UPDATE SET size = excluded.size, checksum = excluded.checksum");
  s.bind(1, uid).bind(2, chunk.index).bind(3, chunk.size).bind(4, std::int64_t(chunk.checksum)).step();
}

// Chunks that have not arrived are simply absent, so a caller must compare the indexes and not
// just assume that position k holds chunk k + 1.
std::vector<ChunkRecord> SqliteStore::listChunks(const std::string& uid) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "SELECT chunk_index, size, checksum FROM upload_chunks WHERE uid = ? ORDER BY chunk_index");
  s.bind(1, uid);
  std::vector<ChunkRecord> chunks;
  while (s.step()) chunks.push_back({s.integer(0), s.integer(1), static_cast<std::uint32_t>(s.integer(2))});
  return chunks;
}

// Stores the data without moving the state, and may do so repeatedly while the upload is open or
// ended. False means the uid is unknown or the upload is already ready or failed.
bool SqliteStore::commitUpload(const std::string& uid, const std::string& e2eeData) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE uploads SET e2ee_data = ? WHERE uid = ? AND state IN ('open', 'ended')");
  s.bind(1, e2eeData).bind(2, uid).step();
  return s.changes() == 1;
}

// Moves an upload from open to ended and sets its expiry in the same step. A repeated call returns
// true but leaves the expiry of the first call in place.
bool SqliteStore::endUpload(const std::string& uid, std::int64_t expires) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE uploads SET state = 'ended', expires = ? WHERE uid = ? AND state = 'open'");
  s.bind(1, expires).bind(2, uid).step();
  if (s.changes() == 1) return true;
  // Nothing was changed, so this separates an upload that had already ended from one that failed
  // or does not exist.
  Statement check(db_.get(), "SELECT 1 FROM uploads WHERE uid = ? AND state IN ('ended', 'ready')");
  check.bind(1, uid);
  return check.step();
}

// Ready is reached only from ended, and one caller at most gets true for it; an upload that is
// still open has to pass through endUpload first.
bool SqliteStore::markReady(const std::string& uid) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE uploads SET state = 'ready' WHERE uid = ? AND state = 'ended'");
  s.bind(1, uid).step();
  return s.changes() == 1;
}

// A ready upload cannot fail any more, so a late error does not withdraw a finished item. Failing
// twice succeeds and keeps the newer message. Once failed, the upload no longer counts towards the
// quota.
bool SqliteStore::markFailed(const std::string& uid, const std::string& message) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE uploads SET state = 'failed', message = ? WHERE uid = ? AND state != 'ready'");
  s.bind(1, message).bind(2, uid).step();
  return s.changes() == 1;
}

// RETURNING gives the new count from the same statement that raised it, so simultaneous downloads
// get different numbers. The first counted download returns 1; 0 means that no ready item has this
// id.
std::int64_t SqliteStore::countDownload(const std::string& itemId) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "UPDATE uploads SET downloads = downloads + 1 WHERE item_id = ? AND state = 'ready' RETURNING downloads");
  s.bind(1, itemId);
  return s.step() ? s.integer(0) : 0;
}

// Lists uploads in every state, longest expired first, and deletes nothing. The rows are copied
// out, so the lock is free again while the caller works through them.
std::vector<Upload> SqliteStore::expiredUploads(std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), (std::string(UPLOAD_COLUMNS) + "WHERE expires <= ? ORDER BY expires").c_str());
  s.bind(1, now);
  std::vector<Upload> found;
  while (auto u = oneUpload(s)) found.push_back(std::move(*u));
  return found;
}

// The chunk records go with the row through ON DELETE CASCADE. Stored item data is not touched
// here.
void SqliteStore::deleteUpload(const std::string& uid) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "DELETE FROM uploads WHERE uid = ?");
  s.bind(1, uid).step();
}

// Keeps one running total per domain. In the update, plain bytes is the stored value and
// excluded.bytes the new one: reports of 100 and then 50 leave bytes at 150 and reports at 2.
void SqliteStore::recordTunnelUsage(const std::string& domain, std::int64_t bytes, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "INSERT INTO tunnel_usage(domain, bytes, reports, last_report) VALUES (?, ?, 1, ?) "
              "ON CONFLICT(domain) DO UPDATE SET bytes = bytes + excluded.bytes, reports = reports + 1, "
              "last_report = excluded.last_report");
  s.bind(1, domain).bind(2, bytes).bind(3, now).step();
}

TunnelUsageTotal SqliteStore::tunnelUsage(const std::string& domain) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "SELECT bytes, reports, last_report FROM tunnel_usage WHERE domain = ?");
  s.bind(1, domain);
  if (!s.step()) return {};
  return {s.integer(0), s.integer(1), s.integer(2)};
}

}  // namespace qvn::service

namespace qvn::service {

// Secrets are not in the database, so these three calls need no mutex_, and a copy of the database
// file alone does not contain them.
std::string SqliteStore::ensureSecret(const std::string& name, const std::string& candidate) {
  return secrets_.ensure(name, candidate);
}

std::optional<std::string> SqliteStore::findSecret(const std::string& name) { return secrets_.find(name); }

void SqliteStore::replaceSecret(const std::string& name, const std::string& value) { secrets_.replace(name, value); }

// Takes the lease if it is free, expired or already held by this holder, in which case it is
// extended. If A takes it at 100 for 30 seconds, B is refused at 120, A can renew at 120 until
// 150, and without that renewal B gets it at 130. One statement does it all, so two processes
// cannot both win.
bool SqliteStore::acquireLease(const std::string& name, const std::string& holder, std::int64_t now,
                               std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "INSERT INTO leases(name, holder, expires) VALUES (?, ?, ?) ON CONFLICT(name) DO UPDATE SET "
              "holder = excluded.holder, expires = excluded.expires "
              "WHERE leases.holder = excluded.holder OR leases.expires <= ?");
  s.bind(1, name).bind(2, holder).bind(3, now + seconds).bind(4, now).step();
  // When the WHERE of the update does not hold, no row changes and the count is 0, which means
  // that someone else has the lease.
  return s.changes() == 1;
}

}  // namespace qvn::service
