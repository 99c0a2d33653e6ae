/*
 * Binds an instance to the process's shared backend or to one passed in, and refuses a null one.
 */
#include "bases/crypto/CryptoInterface.hpp"

#include "bases/crypto/CryptoBackendSelection.hpp"

namespace qvn::crypto {

CryptoInterface::CryptoInterface() : backend(processCryptoBackend()) {}

CryptoInterface::CryptoInterface(std::shared_ptr<const CryptoBackend> chosen) : backend(std::move(chosen)) {
  if (!backend) throw CryptoError("No cryptography backend given");
}

}  // namespace qvn::crypto
