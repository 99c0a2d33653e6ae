/*
 * Maps accounts, logins, device bindings, secrets, leases, uploads and tunnel totals to SQL rows.
 * Most methods pass single statements to run, which borrows a pooled connection for each; those
 * needing a transaction borrow one and keep it throughout. Steps such as consumeLogin and
 * markReady put their precondition in the WHERE clause and judge success by the affected row
 * count, so processes racing on a row cannot both win. An upload moves from open through ended to
 * ready, or to failed from any state but ready. Expiry is judged against the caller's now, and a
 * row whose expires equals now has expired.
 */
#include "tools/service/PostgresStore.hpp"

#include <vector>

namespace qvn::service {

namespace {

// Each entry moves the schema from version i to i + 1; never edit one that has shipped.
const std::vector<const char*> MIGRATIONS = {
    R"(CREATE TABLE accounts (
         serial_number TEXT PRIMARY KEY,
         email TEXT NOT NULL UNIQUE,
         created BIGINT NOT NULL);
       CREATE TABLE logins (
         query_token TEXT PRIMARY KEY,
         seq BIGSERIAL NOT NULL,
         email TEXT NOT NULL,
         code_digest TEXT NOT NULL,
         expires BIGINT NOT NULL,
         attempts INTEGER NOT NULL DEFAULT 0,
         verified BOOLEAN NOT NULL DEFAULT false,
         consumed BOOLEAN NOT NULL DEFAULT false,
         window_session TEXT NOT NULL DEFAULT '',
         created BIGINT NOT NULL);
       CREATE INDEX logins_email ON logins(email, seq);
       CREATE INDEX logins_window ON logins(window_session) WHERE window_session <> '';
       CREATE INDEX logins_expires ON logins(expires);
       CREATE TABLE bindings (
         nonce TEXT PRIMARY KEY,
         serial_number TEXT NOT NULL,
         device_id TEXT NOT NULL,
         expires BIGINT NOT NULL);
       CREATE TABLE devices (
         device_id TEXT NOT NULL,
         serial_number TEXT NOT NULL REFERENCES accounts(serial_number),
         public_key TEXT NOT NULL,
         last_seen BIGINT NOT NULL,
         PRIMARY KEY (device_id, serial_number));
       CREATE TABLE secrets (
         name TEXT PRIMARY KEY,
         value TEXT NOT NULL);
       CREATE TABLE leases (
         name TEXT PRIMARY KEY,
         holder TEXT NOT NULL,
         expires BIGINT NOT NULL);)",
    R"(CREATE TABLE uploads (
         uid TEXT PRIMARY KEY,
         item_id TEXT NOT NULL UNIQUE,
         serial_number TEXT NOT NULL,
         retention TEXT NOT NULL,
         file_name TEXT NOT NULL,
         file_size BIGINT NOT NULL,
         chunk_size BIGINT NOT NULL,
         total_chunks BIGINT NOT NULL,
         e2ee BOOLEAN NOT NULL,
         mode TEXT NOT NULL,
         context_nonce TEXT NOT NULL,
         state TEXT NOT NULL,
         message TEXT NOT NULL DEFAULT '',
         e2ee_data TEXT NOT NULL DEFAULT '',
         created BIGINT NOT NULL,
         expires BIGINT NOT NULL,
         downloads BIGINT NOT NULL DEFAULT 0);
       CREATE INDEX uploads_account ON uploads(serial_number, expires);
       CREATE INDEX uploads_expires ON uploads(expires);
       CREATE TABLE upload_chunks (
         uid TEXT NOT NULL REFERENCES uploads(uid) ON DELETE CASCADE,
         chunk_index BIGINT NOT NULL,
         size BIGINT NOT NULL,
         checksum BIGINT NOT NULL,
         PRIMARY KEY (uid, chunk_index));)",
    R"(CREATE TABLE tunnel_usage (
         domain TEXT PRIMARY KEY,
         bytes BIGINT NOT NULL,
         reports BIGINT NOT NULL,
         last_report BIGINT NOT NULL);)",
};

// Any fixed number: the advisory lock that serialises migrations of instances starting together.
constexpr const char* MIGRATION_LOCK = "SELECT pg_advisory_xact_lock(7156029331)";

// firstLogin reads these columns by position, so a change here needs the same change there. seq
// stays out because it only orders rows.
constexpr const char* LOGIN_COLUMNS =
    "SELECT query_token, email, code_digest, expires, attempts, verified, consumed, window_session FROM logins ";

std::optional<Login> firstLogin(const PgResult& r) {
  if (r.rows() == 0) return std::nullopt;
  Login login;
  login.queryToken = r.text(0, 0);
  login.email = r.text(0, 1);
  login.codeDigest = r.text(0, 2);
  login.expires = r.integer(0, 3);
  login.attempts = static_cast<int>(r.integer(0, 4));
  login.verified = r.boolean(0, 5);
  login.consumed = r.boolean(0, 6);
  login.windowSession = r.text(0, 7);
  return login;
}

std::optional<Account> firstAccount(const PgResult& r) {
  if (r.rows() == 0) return std::nullopt;
  return Account{r.text(0, 0), r.text(0, 1), r.integer(0, 2)};
}

// Needs the schema_version table to exist, which migrate sees to first; an empty table counts as
// version 0.
int readVersion(PgConnection& connection) {
  auto r = connection.run("SELECT version FROM schema_version");
  return r.rows() == 0 ? 0 : static_cast<int>(r.integer(0, 0));
}

// The order must match the indexes in uploadAt, which serves both the single lookups and
// expiredUploads.
constexpr const char* UPLOAD_COLUMNS =
    "SELECT uid, item_id, serial_number, retention, file_name, file_size, chunk_size, total_chunks, e2ee, mode, "
    "context_nonce, state, message, e2ee_data, created, expires, downloads FROM uploads ";

Upload uploadAt(const PgResult& r, int row) {
  Upload u;
  u.uid = r.text(row, 0);
  u.itemId = r.text(row, 1);
  u.serialNumber = r.text(row, 2);
  u.retention = r.text(row, 3);
  u.fileName = r.text(row, 4);
  u.fileSize = r.integer(row, 5);
  u.chunkSize = r.integer(row, 6);
  u.totalChunks = r.integer(row, 7);
  u.e2ee = r.boolean(row, 8);
  u.mode = r.text(row, 9);
  u.contextNonce = r.text(row, 10);
  u.state = r.text(row, 11);
  u.message = r.text(row, 12);
  u.e2eeData = r.text(row, 13);
  u.created = r.integer(row, 14);
  u.expires = r.integer(row, 15);
  u.downloads = r.integer(row, 16);
  return u;
}

std::optional<Upload> firstUpload(const PgResult& r) {
  if (r.rows() == 0) return std::nullopt;
  return uploadAt(r, 0);
}

// The SQLSTATE for a collision on a primary key or UNIQUE column; reserveUpload turns it into
// Duplicate.
constexpr const char* UNIQUE_VIOLATION = "23505";

}  // namespace

// rfind with position 0 can match only at the start, so this is a prefix test; it is
// case-sensitive.
bool isPostgresUrl(const std::string& url) {
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

// The pool connects before migrate runs, and an exception from either leaves no store, so a
// constructed store has a current schema.
PostgresStore::PostgresStore(const std::string& url, std::size_t connections) : pool_(url, connections) { migrate(); }

// Borrows a connection of its own for this one statement. Inside an inTransaction body use that
// transaction's connection instead: run would work outside the transaction, and with a pool of one
// it would wait forever for the connection its caller holds.
PgResult PostgresStore::run(const char* sql, const std::vector<PgValue>& values) {
  auto connection = pool_.borrow();
  return connection->run(sql, values);
}

void PostgresStore::migrate() {
  auto connection = pool_.borrow();
  // One transaction per step, each under the lock, re-reading the version another instance may have moved.
  for (;;) {
    bool done = inTransaction(*connection, [&] {
      // Taken first so that the table creation and the version read below are serialised too.
      // PostgreSQL releases this lock when the transaction ends, so no unlock is needed, even
      // after a throw.
      connection->run(MIGRATION_LOCK);
      // Harmless to repeat on every pass: the table is created only if missing, and the row is
      // inserted only if there is none.
      connection->script(
          "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"
          "INSERT INTO schema_version SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM schema_version)");
      int version = readVersion(*connection);
      // A later program has moved the schema past the last known step, and running old statements
      // against it could damage data, so startup stops.
      if (version > static_cast<int>(MIGRATIONS.size()))
        throw std::runtime_error("The database schema (version " + std::to_string(version) +
                                 ") is newer than this program");
      if (version == static_cast<int>(MIGRATIONS.size())) return true;
      // The version is also the index of the next step. With three entries a new database goes 0
      // to 1, 1 to 2 and 2 to 3, and a fourth pass finds 3 and stops. Step and version update
      // commit together, so a failed step is tried again at the next start.
      connection->script(MIGRATIONS[static_cast<std::size_t>(version)]);
      connection->run("UPDATE schema_version SET version = $1", {version + 1});
      return false;
    });
    if (done) return;
  }
}

int PostgresStore::schemaVersion() {
  auto connection = pool_.borrow();
  return readVersion(*connection);
}

std::optional<Account> PostgresStore::findAccountBySerial(const std::string& serialNumber) {
  return firstAccount(
      run("SELECT serial_number, email, created FROM accounts WHERE serial_number = $1", {serialNumber}));
}

std::optional<Account> PostgresStore::findAccountByEmail(const std::string& email) {
  return firstAccount(run("SELECT serial_number, email, created FROM accounts WHERE email = $1", {email}));
}

// Returns the existing account if the email is known, and newSerialNumber then goes unused.
// Reading back after the insert gives callers racing on one email the same account.
Account PostgresStore::ensureAccount(const std::string& email, const std::string& newSerialNumber, std::int64_t now) {
  run("INSERT INTO accounts(serial_number, email, created) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
      {newSerialNumber, email, now});
  auto account = findAccountByEmail(email);
  // Reached when the new serial number already belongs to another email: the conflict clause
  // covers both unique columns, so nothing was inserted.
  if (!account) throw std::runtime_error("Account not stored");
  return *account;
}

// Attempts, verified and consumed start from the column defaults, whatever the Login holds, and
// created comes from the database's clock.
void PostgresStore::insertLogin(const Login& login) {
  run("INSERT INTO logins(query_token, email, code_digest, expires, window_session, created) "
      "VALUES ($1, $2, $3, $4, $5, extract(epoch from now())::bigint)",
      {login.queryToken, login.email, login.codeDigest, login.expires, login.windowSession});
}

// seq, not created, picks the newest, since logins made within the same second share a created
// value.
std::optional<Login> PostgresStore::latestOpenLogin(const std::string& email, std::int64_t now) {
  return firstLogin(
      run((std::string(LOGIN_COLUMNS) + "WHERE email = $1 AND NOT consumed AND expires > $2 ORDER BY seq DESC LIMIT 1")
              .c_str(),
          {email, now}));
}

// Counts consumed logins as well, unlike latestOpenLogin, so using up a login does not lower the
// count before it expires.
int PostgresStore::countLiveLogins(const std::string& email, std::int64_t now) {
  auto r = run("SELECT count(*) FROM logins WHERE email = $1 AND expires > $2", {email, now});
  return static_cast<int>(r.integer(0, 0));
}

std::optional<Login> PostgresStore::findLogin(const std::string& queryToken) {
  return firstLogin(run((std::string(LOGIN_COLUMNS) + "WHERE query_token = $1").c_str(), {queryToken}));
}

std::optional<Login> PostgresStore::findVerifiedLoginForWindow(const std::string& windowSession, std::int64_t now) {
  return firstLogin(
      run((std::string(LOGIN_COLUMNS) + "WHERE window_session = $1 AND verified AND NOT consumed AND expires > $2 "
                                        "ORDER BY seq DESC LIMIT 1")
              .c_str(),
          {windowSession, now}));
}

// The addition happens in the database, so simultaneous failures are all counted; reading and
// writing back could lose one.
void PostgresStore::recordFailedAttempt(const std::string& queryToken) {
  run("UPDATE logins SET attempts = attempts + 1 WHERE query_token = $1", {queryToken});
}

void PostgresStore::markLoginVerified(const std::string& queryToken) {
  run("UPDATE logins SET verified = true WHERE query_token = $1", {queryToken});
}

// True for one caller only: the first update sets consumed, so a second matches no row. An
// unverified or unknown token also gives false.
bool PostgresStore::consumeLogin(const std::string& queryToken) {
  return run("UPDATE logins SET consumed = true WHERE query_token = $1 AND verified AND NOT consumed", {queryToken})
             .affected() == 1;
}

void PostgresStore::insertBinding(const PendingBinding& binding) {
  run("INSERT INTO bindings(nonce, serial_number, device_id, expires) VALUES ($1, $2, $3, $4)",
      {binding.nonce, binding.serialNumber, binding.deviceId, binding.expires});
}

// Deleting and reading in one statement makes a nonce single-use, even for two requests at once.
// An expired binding is removed as well but reported as absent.
std::optional<PendingBinding> PostgresStore::takeBinding(const std::string& nonce, std::int64_t now) {
  auto r = run("DELETE FROM bindings WHERE nonce = $1 RETURNING nonce, serial_number, device_id, expires", {nonce});
  if (r.rows() == 0) return std::nullopt;
  PendingBinding binding{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.integer(0, 3)};
  if (binding.expires <= now) return std::nullopt;
  return binding;
}

// The key is the device and account together, so one device can be stored under several accounts,
// each with its own public key.
void PostgresStore::upsertDevice(const Device& device) {
  run("INSERT INTO devices(device_id, serial_number, public_key, last_seen) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (device_id, serial_number) DO UPDATE SET "
      "public_key = excluded.public_key, last_seen = excluded.last_seen",
      {device.deviceId, device.serialNumber, device.publicKey, device.lastSeen});
}

std::optional<Device> PostgresStore::findDevice(const std::string& deviceId, const std::string& serialNumber) {
  auto r = run(
      "SELECT device_id, serial_number, public_key, last_seen FROM devices WHERE device_id = $1 AND serial_number = $2",
      {deviceId, serialNumber});
  if (r.rows() == 0) return std::nullopt;
  return Device{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.integer(0, 3)};
}

// Removes only logins and bindings. Uploads are left to expiredUploads and deleteUpload, and
// leases are overwritten in place.
void PostgresStore::purgeExpired(std::int64_t now) {
  auto connection = pool_.borrow();
  inTransaction(*connection, [&] {
    connection->run("DELETE FROM logins WHERE expires <= $1", {now});
    connection->run("DELETE FROM bindings WHERE expires <= $1", {now});
  });
}

// The first candidate stored wins. Instances starting together may each offer a different one, but
// all get back the stored value, so use the result and not the candidate.
std::string PostgresStore::ensureSecret(const std::string& name, const std::string& candidate) {
  run("INSERT INTO secrets(name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING", {name, candidate});
  auto stored = findSecret(name);
  if (!stored) throw std::runtime_error("Secret not stored");
  return *stored;
}

std::optional<std::string> PostgresStore::findSecret(const std::string& name) {
  auto r = run("SELECT value FROM secrets WHERE name = $1", {name});
  if (r.rows() == 0) return std::nullopt;
  return r.text(0, 0);
}

// Unlike ensureSecret, overwrites a stored value, and creates the entry if there is none.
void PostgresStore::replaceSecret(const std::string& name, const std::string& value) {
  run("INSERT INTO secrets(name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
      {name, value});
}

// Succeeds if the lease is new, already held by this holder (a renewal) or expired. Taken at now
// 100 for 30 seconds it expires at 130: another holder is refused at 129 and takes over at 130.
// When the WHERE fails no row is affected, giving false.
bool PostgresStore::acquireLease(const std::string& name, const std::string& holder, std::int64_t now,
                                 std::int64_t seconds) {
  return run("INSERT INTO leases(name, holder, expires) VALUES ($1, $2, $3) ON CONFLICT (name) DO UPDATE SET "
             "holder = excluded.holder, expires = excluded.expires "
             "WHERE leases.holder = excluded.holder OR leases.expires <= $4",
             {name, holder, now + seconds, now})
             .affected() == 1;
}

Reservation PostgresStore::reserveUpload(const Upload& u, std::int64_t quotaBytes, std::int64_t now) {
  auto connection = pool_.borrow();
  try {
    return inTransaction(*connection, [&] {
      // One account's reservations queue behind each other in every instance, so the quota holds.
      connection->run("SELECT pg_advisory_xact_lock(hashtext($1))", {u.serialNumber});
      // Checked before the quota, so repeating a reservation gives Duplicate even when the account
      // is full.
      if (connection->run("SELECT 1 FROM uploads WHERE uid = $1 OR item_id = $2", {u.uid, u.itemId}).rows() > 0)
        return Reservation::Duplicate;
      auto usage = connection->run(
          "SELECT coalesce(sum(file_size), 0) FROM uploads WHERE serial_number = $1 AND state <> 'failed' "
          "AND expires > $2",
          {u.serialNumber, now});
      // Filling the quota exactly is allowed: with 70 of 100 bytes in use, 30 more fit and 31 are
      // refused. The whole announced size counts from the moment of reservation.
      if (usage.integer(0, 0) + u.fileSize > quotaBytes) return Reservation::QuotaExceeded;
      connection->run(
          "INSERT INTO uploads(uid, item_id, serial_number, retention, file_name, file_size, chunk_size, "
          "total_chunks, e2ee, mode, context_nonce, state, message, e2ee_data, created, expires, downloads) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)",
          {u.uid, u.itemId, u.serialNumber, u.retention, u.fileName, u.fileSize, u.chunkSize, u.totalChunks,
           u.e2ee ? "true" : "false", u.mode, u.contextNonce, u.state, u.message, u.e2eeData, u.created, u.expires,
           u.downloads});
      return Reservation::Reserved;
    });
  } catch (const PgError& e) {
    // Another account's upload took the uid or item id between the check and the insert.
    if (e.sqlState == UNIQUE_VIOLATION) return Reservation::Duplicate;
    throw;
  }
}

std::optional<Upload> PostgresStore::findUpload(const std::string& uid) {
  return firstUpload(run((std::string(UPLOAD_COLUMNS) + "WHERE uid = $1").c_str(), {uid}));
}

std::optional<Upload> PostgresStore::findItem(const std::string& itemId) {
  return firstUpload(run((std::string(UPLOAD_COLUMNS) + "WHERE item_id = $1").c_str(), {itemId}));
}

// Uses the same filter as the quota check in reserveUpload; keep the two alike, or the reported
// usage will differ from what is enforced.
std::int64_t PostgresStore::accountUsage(const std::string& serialNumber, std::int64_t now) {
  return run("SELECT coalesce(sum(file_size), 0) FROM uploads WHERE serial_number = $1 AND state <> 'failed' "
             "AND expires > $2",
             {serialNumber, now})
      .integer(0, 0);
}

// A chunk sent again replaces its earlier size and checksum instead of failing on the key.
void PostgresStore::recordChunk(const std::string& uid, const ChunkRecord& chunk) {
  // The checksum is widened because a 32-bit unsigned value can exceed a signed INTEGER:
  // 4294967295 is stored unchanged in the BIGINT column, and listChunks narrows it back.
  run("INSERT INTO upload_chunks(uid, chunk_index, size, checksum) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (uid, chunk_index) DO UPDATE SET size = excluded.size, checksum = excluded.checksum",
      {uid, chunk.index, chunk.size, static_cast<std::int64_t>(chunk.checksum)});
}

std::vector<ChunkRecord> PostgresStore::listChunks(const std::string& uid) {
  auto r = run("SELECT chunk_index, size, checksum FROM upload_chunks WHERE uid = $1 ORDER BY chunk_index", {uid});
  std::vector<ChunkRecord> chunks;
  for (int i = 0; i < r.rows(); ++i)
    chunks.push_back({r.integer(i, 0), r.integer(i, 1), static_cast<std::uint32_t>(r.integer(i, 2))});
  return chunks;
}

// Stores the data without changing the state. False means the upload is unknown, failed or already
// ready.
bool PostgresStore::commitUpload(const std::string& uid, const std::string& e2eeData) {
  return run("UPDATE uploads SET e2ee_data = $1 WHERE uid = $2 AND state IN ('open', 'ended')", {e2eeData, uid})
             .affected() == 1;
}

// Can be repeated: a second call finds the state already ended or ready and returns true, but
// leaves the expiry set by the first. A failed or unknown upload gives false.
bool PostgresStore::endUpload(const std::string& uid, std::int64_t expires) {
  if (run("UPDATE uploads SET state = 'ended', expires = $1 WHERE uid = $2 AND state = 'open'", {expires, uid})
          .affected() == 1)
    return true;
  return run("SELECT 1 FROM uploads WHERE uid = $1 AND state IN ('ended', 'ready')", {uid}).rows() == 1;
}

// Only an ended upload can become ready, so an upload still open, failed or already ready gives
// false.
bool PostgresStore::markReady(const std::string& uid) {
  return run("UPDATE uploads SET state = 'ready' WHERE uid = $1 AND state = 'ended'", {uid}).affected() == 1;
}

// A ready upload can no longer fail. Failing one twice returns true again and keeps the later
// message.
bool PostgresStore::markFailed(const std::string& uid, const std::string& message) {
  return run("UPDATE uploads SET state = 'failed', message = $1 WHERE uid = $2 AND state <> 'ready'", {message, uid})
             .affected() == 1;
}

// Returns the count including this download, so a counted one gives at least 1, and 0 means no
// ready upload has this item id.
std::int64_t PostgresStore::countDownload(const std::string& itemId) {
  auto r =
      run("UPDATE uploads SET downloads = downloads + 1 WHERE item_id = $1 AND state = 'ready' RETURNING downloads",
          {itemId});
  return r.rows() == 0 ? 0 : r.integer(0, 0);
}

// Returns uploads in every state, failed ones too, with the longest expired first.
std::vector<Upload> PostgresStore::expiredUploads(std::int64_t now) {
  auto r = run((std::string(UPLOAD_COLUMNS) + "WHERE expires <= $1 ORDER BY expires").c_str(), {now});
  std::vector<Upload> found;
  for (int i = 0; i < r.rows(); ++i) found.push_back(uploadAt(r, i));
  return found;
}

// The chunk rows go with it through ON DELETE CASCADE. An unknown uid deletes nothing and is no
// error.
void PostgresStore::deleteUpload(const std::string& uid) { run("DELETE FROM uploads WHERE uid = $1", {uid}); }

// Adds to the running total: reports of 100 and then 50 bytes leave bytes at 150 and reports at 2.
// bytes is therefore the amount since the last report, not a total.
void PostgresStore::recordTunnelUsage(const std::string& domain, std::int64_t bytes, std::int64_t now) {
  run("INSERT INTO tunnel_usage(domain, bytes, reports, last_report) VALUES ($1, $2, 1, $3) "
      "ON CONFLICT (domain) DO UPDATE SET bytes = tunnel_usage.bytes + excluded.bytes, "
      "reports = tunnel_usage.reports + 1, last_report = excluded.last_report",
      {domain, bytes, now});
}

// A domain that never reported yields a default total, not an error.
TunnelUsageTotal PostgresStore::tunnelUsage(const std::string& domain) {
  auto r = run("SELECT bytes, reports, last_report FROM tunnel_usage WHERE domain = $1", {domain});
  if (r.rows() == 0) return {};
  return {r.integer(0, 0), r.integer(0, 1), r.integer(0, 2)};
}

}  // namespace qvn::service
