#pragma once
// One storage directory for the whole test program, chosen before the storage locator's first use.
#include <cstdlib>

#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn::test {

inline const TempDir& uploadTestStorage() {
  static const TempDir dir;
  return dir;
}

[[maybe_unused]] inline const bool uploadTestStorageChosen = [] {
  ::setenv("QVN_STORAGE_LOCATION", uploadTestStorage().path().c_str(), 1);
  return true;
}();

}  // namespace qvn::test
