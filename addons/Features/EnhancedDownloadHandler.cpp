/*
 * Starts one reporting thread per download before passing the call down the handler chain, and
 * joins those threads on destruction.
 */
#include "addons/Features/EnhancedDownloadHandler.hpp"

#include "bases/server/DownloadHandler.hpp"
#include "bases/server/Server.hpp"

namespace qvn::addons::features {

EnhancedDownloadHandler::~EnhancedDownloadHandler() {
  std::lock_guard lock(mutex_);
  for (auto& report : reports_)
    if (report.joinable()) report.join();
}

void EnhancedDownloadHandler::startDownload(server::DownloadHandler& handler, std::uint64_t size,
                                            server::HandlerBelow& below) {
  {
    std::lock_guard lock(mutex_);
    // Domain and size are copied and the reporter is shared, so the thread needs nothing from the
    // handler once started.
    reports_.emplace_back(
        [reporter = reporter_, domain = handler.server().domain, size] { reporter->trackDownload(domain, size); });
  }
  below.startDownload(size);
}

}  // namespace qvn::addons::features
