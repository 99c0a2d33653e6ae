#pragma once
// One upload attempt as the share flow runs it, with every upload error turned into its message and status.
#include <memory>
#include <optional>
#include <string>

#include "app/upload/UploadStrategy.hpp"

namespace qvn::reader {
class SourceReader;
}

namespace qvn {

// What one attempt needs.
struct UploadRequest {
  std::string uid;                         // the link id of this attempt
  std::string path;                        // the shared path
  std::string retention;                   // the retention label ("6 hours")
  std::optional<std::string> link;         // the sharing link, for strategies that need the local server
  reader::SourceReader* reader = nullptr;  // the reader built for the path
  bool resume = false;                     // continue an interrupted upload instead of announcing a new one
  std::optional<int> pause;                // pause percentage
};

// The strategy's result; an UploadAbortResult after an error already shown (or a pause); null after a
// refused announcement, which is reported here. A user interrupt passes through.
std::shared_ptr<UploadResult> doUpload(UploadStrategy& strategy, const UploadRequest& request);

// The exit status when the result ends the flow (an UploadAbortResult), else nullopt.
std::optional<int> abortExitCode(const std::shared_ptr<UploadResult>& result);

// The Upload addon's strategy factory; throws when the addon is loaded without one.
UploadStrategyFactory uploadStrategyFactory();

}  // namespace qvn
