#pragma once
// What a receiver needs to decrypt one item.
#include <cstdint>
#include <string>

#include "bases/crypto/Bytes.hpp"

namespace qvn::e2ee {

struct E2EEContext {
  crypto::Bytes contentKey;  // 32 bytes
  crypto::Bytes nonceBase;   // 12 bytes
  std::string filename;
  std::uint64_t filesize = 0;
  std::uint64_t chunkSize = 0;
  std::string baseURL;  // the link's base URL; empty when unknown
};

}  // namespace qvn::e2ee
