/*
 * Keeps a failing task from ending the downloader's loop by giving loop_ a handler that logs what
 * was thrown. The destructor calls close() as well, so an explicit close() beforehand is optional.
 */
#include "bases/downloader/DownloaderLoop.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "bases/kernel/Logging.hpp"

namespace qvn::downloader {

namespace {

void logTaskError(const std::string&, std::exception_ptr error) {
  // An exception_ptr cannot be inspected directly, so it is rethrown here to reach its message.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    kernel::getLogger("WebRTCDownloader")->debug("Unhandled error in downloader loop task: {}", failure.what());
  } catch (...) {
    kernel::getLogger("WebRTCDownloader")->debug("Unhandled non-standard error in downloader loop task");
  }
}

}  // namespace

DownloaderLoop::DownloaderLoop() : loop_(&logTaskError) {}

DownloaderLoop::~DownloaderLoop() { close(); }

void DownloaderLoop::close() {
  if (!loop_.stopWithin(std::chrono::seconds(1))) {
    kernel::getLogger("WebRTCDownloader")->debug("Downloader loop did not stop within 1 second; leaving it");
  }
}

}  // namespace qvn::downloader
