/*
 * Sends statements through libpq and turns its outcomes into results or exceptions. run() and
 * script() both go through retried(), which decides on a second attempt, and then checked(), which
 * takes ownership of the raw result. Values travel as text in both directions, and PgResult
 * converts them on access.
 */
#include "tools/service/PgConnection.hpp"

#include <stdexcept>

#include <libpq-fe.h>

namespace qvn::service {

namespace {

std::string trimmed(const char* message) {
  std::string text = message ? message : "unknown error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Notices ("relation already exists, skipping") are not errors; the service's log stays quiet.
void ignoreNotice(void*, const char*) {}

}  // namespace

void PgResult::Clear::operator()(pg_result* result) const { PQclear(result); }
int PgResult::rows() const { return PQntuples(result_.get()); }
int PgResult::affected() const {
  const char* count = PQcmdTuples(result_.get());
  // libpq gives an empty string for commands that count no rows, which stoi would reject.
  return count && *count ? std::stoi(count) : 0;
}
std::string PgResult::text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}
// SQL NULL reads as empty text, so stoll throws on it; a nullable column needs handling in the
// query.
std::int64_t PgResult::integer(int row, int column) const { return std::stoll(text(row, column)); }
bool PgResult::boolean(int row, int column) const { return text(row, column) == "t"; }

void PgConnection::Finish::operator()(pg_conn* connection) const { PQfinish(connection); }

PgConnection::PgConnection(const std::string& conninfo) : connection_(PQconnectdb(conninfo.c_str())) {
  if (!connection_) throw std::runtime_error("PostgreSQL: out of memory");
  if (PQstatus(connection_.get()) != CONNECTION_OK)
    throw std::runtime_error("Cannot connect to PostgreSQL: " + trimmed(PQerrorMessage(connection_.get())));
  PQsetNoticeProcessor(connection_.get(), ignoreNotice, nullptr);
}

// A connection the server closed while it sat in the pool (a restart, an idle timeout) fails its
// next statement; outside a transaction that statement is sent once more on a new connection.
template <typename Send>
PgResult PgConnection::retried(Send&& send) {
  // Read before sending, because a lost connection no longer reports its transaction state. BEGIN
  // is sent while idle and may be repeated; later statements up to COMMIT may not, since a new
  // connection would lack the work before them.
  bool outsideTransaction = PQtransactionStatus(connection_.get()) == PQTRANS_IDLE;
  pg_result* raw = send();
  if (outsideTransaction && PQstatus(connection_.get()) == CONNECTION_BAD) {
    PQclear(raw);
    PQreset(connection_.get());
    raw = send();
  }
  return checked(raw);
}

PgResult PgConnection::run(const char* sql, const std::vector<PgValue>& values) {
  std::vector<const char*> texts;
  std::vector<int> lengths;
  texts.reserve(values.size());
  for (const auto& value : values) {
    // These pointers borrow from values, which outlives both possible sends.
    texts.push_back(value.text.c_str());
    lengths.push_back(static_cast<int>(value.text.size()));
  }
  return retried([&] {
    // The null type list lets the server infer parameter types, and the final 0 asks for text
    // results, on which integer() and boolean() rely.
    return PQexecParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr, texts.data(), lengths.data(),
                        nullptr, 0);
  });
}

void PgConnection::script(const char* sql) {
  retried([&] { return PQexec(connection_.get(), sql); });
}

PgResult PgConnection::checked(pg_result* raw) {
  // Owned from here on, so the throws below still free it.
  PgResult result(raw);
  if (!raw) throw std::runtime_error("PostgreSQL: " + trimmed(PQerrorMessage(connection_.get())));
  auto status = PQresultStatus(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The SQLSTATE is absent for errors libpq raises itself, such as a lost connection; sqlState
    // is then empty.
    const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
    throw PgError(state ? state : "", "PostgreSQL: " + trimmed(PQresultErrorMessage(raw)));
  }
  return result;
}

}  // namespace qvn::service
