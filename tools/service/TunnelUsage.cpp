/*
 * Adds up the reported bytes in a SQLite table with one row per tunnel domain. The constructor
 * opens the file and creates the table, record adds to a row and total reads it back. Both work
 * under one mutex on the shared connection and finalize their statement before they release it.
 */
#include "tools/service/TunnelUsage.hpp"

#include <stdexcept>

#include <sqlite3.h>

namespace qvn::service {

namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("tunnel usage: ") + sqlite3_errmsg(db));
  return Statement(raw);
}

}  // namespace

TunnelUsage::TunnelUsage(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // Copied before the close, because the text belongs to the handle; the handle is null when
    // SQLite had no memory for it.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("Cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  char* error = nullptr;
  if (sqlite3_exec(db_,
                   "PRAGMA journal_mode=WAL;"
                   "CREATE TABLE IF NOT EXISTS usage (domain TEXT PRIMARY KEY, bytes INTEGER NOT NULL,"
                   " reports INTEGER NOT NULL, last_report INTEGER NOT NULL);",
                   nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    // Closed by hand here as in the open failure above, because the destructor does not run when a
    // constructor throws.
    sqlite3_close(db_);
    throw std::runtime_error("Cannot prepare " + path + ": " + message);
  }
}

TunnelUsage::~TunnelUsage() { sqlite3_close(db_); }

void TunnelUsage::record(const std::string& domain, std::uint64_t bytes, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // The first report inserts the row and later ones add to it: reports of 1000 and 500 bytes leave
  // bytes at 1500 and reports at 2.
  auto s = prepare(db_,
                   "INSERT INTO usage (domain, bytes, reports, last_report) VALUES (?1, ?2, 1, ?3)"
                   " ON CONFLICT(domain) DO UPDATE SET bytes = bytes + ?2, reports = reports + 1, last_report = ?3");
  sqlite3_bind_text(s.get(), 1, domain.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 2, static_cast<sqlite3_int64>(bytes));
  sqlite3_bind_int64(s.get(), 3, now);
  if (sqlite3_step(s.get()) != SQLITE_DONE)
    throw std::runtime_error(std::string("tunnel usage: ") + sqlite3_errmsg(db_));
}

UsageTotal TunnelUsage::total(const std::string& domain) {
  std::lock_guard lock(mutex_);
  auto s = prepare(db_, "SELECT bytes, reports FROM usage WHERE domain = ?1");
  sqlite3_bind_text(s.get(), 1, domain.c_str(), -1, SQLITE_TRANSIENT);
  UsageTotal total;
  // A domain without a row keeps the zeros that UsageTotal starts with.
  if (sqlite3_step(s.get()) == SQLITE_ROW) {
    total.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
    total.reports = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 1));
  }
  return total;
}

}  // namespace qvn::service
