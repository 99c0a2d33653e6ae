#include "app/DownloadFlow.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "app/Interrupts.hpp"
#include "app/TopLevel.hpp"
#include "bases/downloader/Downloader.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/util/ControlText.hpp"
#include "bases/util/FormatSize.hpp"
#include "bases/util/UniqueFd.hpp"
#include "bases/webrtc/WebRTCReceiver.hpp"

namespace qvn {

namespace {

// The status shells give a command ended by Ctrl+C (128 + SIGINT).
constexpr int INTERRUPTED_STATUS = 130;

// Closes the downloader on every way out.
class DownloaderGuard {
 public:
  explicit DownloaderGuard(downloader::Downloader& downloader) : downloader_(downloader) {}
  ~DownloaderGuard() {
    try {
      downloader_.close();
    } catch (const std::exception& error) {
      kernel::getLogger("download")->warn("Closing the downloader failed: {}", error.what());
    }
  }
  DownloaderGuard(const DownloaderGuard&) = delete;
  DownloaderGuard& operator=(const DownloaderGuard&) = delete;

 private:
  downloader::Downloader& downloader_;
};

// text in single quotes for a POSIX shell.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// After a download that did not finish: where its bytes are and the command that continues it.
void printResumeHint(const kernel::ParsedArguments& args, const std::optional<std::filesystem::path>& partial) {
  if (!partial || partial->string() == "-") return;
  std::error_code error;
  const auto size = std::filesystem::file_size(*partial, error);
  if (error || size == 0) return;
  std::string command = "qvn " + shellQuoted(args.url.value_or("")) + " -o " + shellQuoted(partial->string());
  if (args.authPassword) {
    if (args.authUser != kernel::DEFAULT_AUTH_USER_NAME) command += " --auth-user " + shellQuoted(args.authUser);
    command += " --auth-password -";
  }
  command += " --resume";
  kernel::flushPrintError("The partial file is kept: " + partial->string() + " (" + util::formatSize(size) + ")");
  kernel::flushPrintError("Resume with: " + command);
}

}  // namespace

int processDownload(const kernel::ParsedArguments& args) {
  const auto logger = kernel::getLogger("download");
  std::optional<downloader::Credentials> credentials;
  if (args.authPassword) credentials = downloader::Credentials{args.authUser, *args.authPassword};
  // An interrupted download is a failed one, also when a second Ctrl+C cuts the clean-up short.
  kernel::setSecondInterruptExitStatus(INTERRUPTED_STATUS);
  util::UniqueFd content;
  if (args.output && *args.output == "-") {
    // The content gets the real standard output; every message, whoever prints it, goes to standard error.
    content.reset(::dup(STDOUT_FILENO));
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  std::optional<std::filesystem::path> partial;
  try {
    downloader::LoggerCallback print = [](const std::string& line) { kernel::flushPrint(line); };
    if (args.quiet) print = [](const std::string&) {};
    downloader::Downloader downloader(print);
    DownloaderGuard guard(downloader);
    // The data-channel attempt, tried before HTTP on links that offer it.
    if (webrtc::WebRTCReceiver::available()) {
      downloader.setDataChannelAttempt(
          std::make_unique<webrtc::WebRTCReceiver>(webrtc::ReceiverFaults::fromEnvironment()));
    }
    downloader.setQuiet(args.quiet);
    if (content) downloader.setContentDescriptor(content.get());
    try {
      const std::string path = downloader.downloadFile(args.url.value_or(""), args.output, credentials, args.resume);
      logger->debug("File downloaded successfully: {}", path);
      // The name the file system was given ends at a NUL, whatever the server sent after it.
      if (!args.quiet) {
        kernel::flushPrint(path == "-" ? "Downloaded: (standard output)"
                                       : "Downloaded: " + util::escapeControls(path.c_str()));
      }
      return 0;
    } catch (...) {
      partial = downloader.outputChoice();
      throw;
    }
  } catch (const downloader::DownloadNotice& notice) {
    kernel::flushPrintError(std::string("Download failed: ") + notice.what());
    kernel::flushPrintError(notice.advice());
    logger->error("Download failed: {}", notice.what());
    return 1;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (isUserInterrupt(error)) {
      printExitOnUserRequest();
      printResumeHint(args, partial);
      return INTERRUPTED_STATUS;
    }
    kernel::sendException(logger, "Download failed: " + kernel::describeException(error));
    printResumeHint(args, partial);
    return 1;
  }
}

}  // namespace qvn
