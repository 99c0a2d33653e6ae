#pragma once
// libpq with RAII: a connection and the result of one statement. Statements take their values only
// as parameters ($1, $2, ...).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

struct pg_conn;
struct pg_result;

namespace qvn::service {

// A statement the server refused; sqlState is its five-character code ("40001": serialization failure).
class PgError : public std::runtime_error {
 public:
  PgError(std::string sqlState, const std::string& message)
      : std::runtime_error(message), sqlState(std::move(sqlState)) {}
  std::string sqlState;
};

class PgResult {
 public:
  explicit PgResult(pg_result* result) : result_(result) {}
  int rows() const;
  // Rows an INSERT, UPDATE or DELETE touched.
  int affected() const;
  std::string text(int row, int column) const;
  std::int64_t integer(int row, int column) const;
  bool boolean(int row, int column) const;

 private:
  struct Clear {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

// A parameter: text, or a number sent in its decimal form.
struct PgValue {
  PgValue(std::string text) : text(std::move(text)) {}            // NOLINT(google-explicit-constructor)
  PgValue(const char* text) : text(text) {}                       // NOLINT(google-explicit-constructor)
  PgValue(std::int64_t number) : text(std::to_string(number)) {}  // NOLINT(google-explicit-constructor)
  PgValue(int number) : text(std::to_string(number)) {}           // NOLINT(google-explicit-constructor)
  std::string text;
};

class PgConnection {
 public:
  // conninfo: a postgresql:// URL or keyword form; raises std::runtime_error when it cannot connect.
  explicit PgConnection(const std::string& conninfo);

  PgResult run(const char* sql, const std::vector<PgValue>& values = {});
  // Several statements without parameters (migrations, BEGIN/COMMIT).
  void script(const char* sql);

 private:
  PgResult checked(pg_result* raw);
  template <typename Send>
  PgResult retried(Send&& send);
  struct Finish {
    void operator()(pg_conn* connection) const;
  };
  std::unique_ptr<pg_conn, Finish> connection_;
};

// Runs body inside BEGIN/COMMIT on one connection, rolling back when it throws.
template <typename Body>
auto inTransaction(PgConnection& connection, Body&& body) {
  connection.script("BEGIN");
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      connection.script("COMMIT");
    } else {
      auto result = body();
      connection.script("COMMIT");
      return result;
    }
  } catch (...) {
    try {
      connection.script("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

}  // namespace qvn::service
