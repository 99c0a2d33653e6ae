/*
 * Supplies the default resume, which refuses by throwing an error that names the concrete
 * strategy.
 */
#include "app/upload/UploadStrategy.hpp"

#include "app/upload/UploadErrors.hpp"

namespace qvn {

nlohmann::json UploadStrategy::resume(const std::string&, const std::string&, reader::SourceReader&) {
  throw ResumeNotSupportedError(strategyName());
}

}  // namespace qvn
