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
};

// Any fixed number: the advisory lock that serialises migrations of instances starting together.
constexpr const char* MIGRATION_LOCK = "SELECT pg_advisory_xact_lock(7156029331)";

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

int readVersion(PgConnection& connection) {
  auto r = connection.run("SELECT version FROM schema_version");
  return r.rows() == 0 ? 0 : static_cast<int>(r.integer(0, 0));
}

}  // namespace

bool isPostgresUrl(const std::string& url) {
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

PostgresStore::PostgresStore(const std::string& url, std::size_t connections) : pool_(url, connections) { migrate(); }

PgResult PostgresStore::run(const char* sql, const std::vector<PgValue>& values) {
  auto connection = pool_.borrow();
  return connection->run(sql, values);
}

void PostgresStore::migrate() {
  auto connection = pool_.borrow();
  // One transaction per step, each under the lock, re-reading the version another instance may have moved.
  for (;;) {
    bool done = inTransaction(*connection, [&] {
      connection->run(MIGRATION_LOCK);
      connection->script(
          "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"
          "INSERT INTO schema_version SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM schema_version)");
      int version = readVersion(*connection);
      if (version > static_cast<int>(MIGRATIONS.size()))
        throw std::runtime_error("The database schema (version " + std::to_string(version) +
                                 ") is newer than this program");
      if (version == static_cast<int>(MIGRATIONS.size())) return true;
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

Account PostgresStore::ensureAccount(const std::string& email, const std::string& newSerialNumber, std::int64_t now) {
  run("INSERT INTO accounts(serial_number, email, created) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
      {newSerialNumber, email, now});
  auto account = findAccountByEmail(email);
  if (!account) throw std::runtime_error("Account not stored");
  return *account;
}

void PostgresStore::insertLogin(const Login& login) {
  run("INSERT INTO logins(query_token, email, code_digest, expires, window_session, created) "
      "VALUES ($1, $2, $3, $4, $5, extract(epoch from now())::bigint)",
      {login.queryToken, login.email, login.codeDigest, login.expires, login.windowSession});
}

std::optional<Login> PostgresStore::latestOpenLogin(const std::string& email, std::int64_t now) {
  return firstLogin(
      run((std::string(LOGIN_COLUMNS) + "WHERE email = $1 AND NOT consumed AND expires > $2 ORDER BY seq DESC LIMIT 1")
              .c_str(),
          {email, now}));
}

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

void PostgresStore::recordFailedAttempt(const std::string& queryToken) {
  run("UPDATE logins SET attempts = attempts + 1 WHERE query_token = $1", {queryToken});
}

void PostgresStore::markLoginVerified(const std::string& queryToken) {
  run("UPDATE logins SET verified = true WHERE query_token = $1", {queryToken});
}

bool PostgresStore::consumeLogin(const std::string& queryToken) {
  return run("UPDATE logins SET consumed = true WHERE query_token = $1 AND verified AND NOT consumed", {queryToken})
             .affected() == 1;
}

void PostgresStore::insertBinding(const PendingBinding& binding) {
  run("INSERT INTO bindings(nonce, serial_number, device_id, expires) VALUES ($1, $2, $3, $4)",
      {binding.nonce, binding.serialNumber, binding.deviceId, binding.expires});
}

std::optional<PendingBinding> PostgresStore::takeBinding(const std::string& nonce, std::int64_t now) {
  auto r = run("DELETE FROM bindings WHERE nonce = $1 RETURNING nonce, serial_number, device_id, expires", {nonce});
  if (r.rows() == 0) return std::nullopt;
  PendingBinding binding{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.integer(0, 3)};
  if (binding.expires <= now) return std::nullopt;
  return binding;
}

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

void PostgresStore::purgeExpired(std::int64_t now) {
  auto connection = pool_.borrow();
  inTransaction(*connection, [&] {
    connection->run("DELETE FROM logins WHERE expires <= $1", {now});
    connection->run("DELETE FROM bindings WHERE expires <= $1", {now});
  });
}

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

void PostgresStore::replaceSecret(const std::string& name, const std::string& value) {
  run("INSERT INTO secrets(name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
      {name, value});
}

bool PostgresStore::acquireLease(const std::string& name, const std::string& holder, std::int64_t now,
                                 std::int64_t seconds) {
  return run("INSERT INTO leases(name, holder, expires) VALUES ($1, $2, $3) ON CONFLICT (name) DO UPDATE SET "
             "holder = excluded.holder, expires = excluded.expires "
             "WHERE leases.holder = excluded.holder OR leases.expires <= $4",
             {name, holder, now + seconds, now})
             .affected() == 1;
}

}  // namespace qvn::service
