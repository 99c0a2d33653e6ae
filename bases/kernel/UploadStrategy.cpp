/*
 * Throws ResumeNotSupportedError with the strategy's name, leaving all three arguments unread.
 */
#include "bases/kernel/UploadStrategy.hpp"

#include "bases/kernel/UploadErrors.hpp"

namespace qvn {

nlohmann::json UploadStrategy::resume(const std::string&, const std::string&, SourceReader&) {
  throw ResumeNotSupportedError(strategyName());
}

}  // namespace qvn
