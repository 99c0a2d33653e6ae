#pragma once
// The backends the store tests run against: SQLite in a temporary directory, and PostgreSQL at
// QVN_TEST_DATABASE (a throw-away database that tests/support/pgcluster.py starts), emptied per test.
#include <memory>
#include <string>

#include "tools/service/Store.hpp"

namespace qvn::service::testing {

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  // A store on the backend's one database; each call is another instance sharing it.
  virtual std::unique_ptr<Store> open() = 0;
};

// "sqlite" or "postgresql"; the PostgreSQL one raises when QVN_TEST_DATABASE is not set.
std::unique_ptr<StoreBackend> makeBackend(const std::string& name, const std::string& testName);

}  // namespace qvn::service::testing
