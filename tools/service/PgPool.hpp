#pragma once
// A small pool of PostgreSQL connections that request threads borrow, one statement or transaction
// at a time; it opens connections on demand up to its size.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/service/PgConnection.hpp"

namespace qvn::service {

class PgPool {
 public:
  // Opens one connection now (so a wrong URL fails at start) and up to size on demand.
  PgPool(std::string conninfo, std::size_t size);

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> connection) : pool_(pool), connection_(std::move(connection)) {}
    ~Lease() { pool_.giveBack(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PgConnection* operator->() { return connection_.get(); }
    PgConnection& operator*() { return *connection_; }

   private:
    PgPool& pool_;
    std::unique_ptr<PgConnection> connection_;
  };

  Lease borrow();

 private:
  void giveBack(std::unique_ptr<PgConnection> connection);

  std::string conninfo_;
  std::size_t size_;
  std::size_t opened_ = 0;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
};

}  // namespace qvn::service
