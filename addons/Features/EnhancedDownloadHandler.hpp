#pragma once
// The account's layer of the download handler: every HTTP download is reported (usage and analytics)
// on a thread of its own, so the transfer never waits for it.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "addons/Features/UsageReport.hpp"
#include "bases/server/HandlerLayer.hpp"

namespace qvn::addons::features {

class EnhancedDownloadHandler : public server::HandlerLayer {
 public:
  explicit EnhancedDownloadHandler(std::shared_ptr<UsageReporter> reporter) : reporter_(std::move(reporter)) {}
  // Joins the reports still under way; each has bounded time-outs.
  ~EnhancedDownloadHandler() override;

  void startDownload(server::DownloadHandler& handler, std::uint64_t size, server::HandlerBelow& below) override;

 private:
  std::shared_ptr<UsageReporter> reporter_;
  std::mutex mutex_;
  std::vector<std::thread> reports_;
};

}  // namespace qvn::addons::features
