/*
 * Runs one upload attempt through a strategy and folds its outcome into a single pointer the
 * caller can test. The attempt resumes or announces the upload and hands an accepted reply to the
 * strategy's execute; doUpload wraps this and turns exceptions into a shown message plus an
 * UploadAbortResult with an exit status. abortExitCode then tells the caller whether the flow has
 * to end. The factory lookup stands apart and supplies the function that makes strategies.
 */
#include "app/UploadFlow.hpp"

#include "app/AddonRecord.hpp"
#include "app/Interrupts.hpp"
#include "app/upload/UploadErrors.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"

namespace qvn {
namespace {

// Passed to sendException for refused replies and unclassified errors; errors that carry their own
// advice go without it.
constexpr const char* SERVER_BUSY_PREFIX = "Server temporarily cannot process this file";

std::shared_ptr<UploadResult> aborted(int exitCode) {
  auto result = std::make_shared<UploadAbortResult>();
  result->exitCode = exitCode;
  return result;
}

// Shown without a prefix: the error's advice says what to restart without.
std::shared_ptr<UploadResult> unsupported(const std::string& what, const std::string& option) {
  kernel::sendException(
      kernel::getLogger("upload"),
      what +
          " only available for direct upload mode (without external tunnels).\nPlease restart the upload "
          "without " +
          option + " to upload the file normally.",
      std::nullopt, std::nullopt);
  return aborted(1);
}

std::shared_ptr<UploadResult> attempt(UploadStrategy& strategy, const UploadRequest& request) {
  // The reader is dereferenced on both paths, so the request must have it set even though the
  // field defaults to null.
  const nlohmann::json reply =
      request.resume ? strategy.resume(request.path, request.retention, *request.reader)
                     : strategy.tell(request.uid, request.path, request.retention, request.link, *request.reader);
  // The is_object test has to come first, because value() throws on any other JSON type. A reply
  // without "success" counts as a refusal.
  if (reply.is_object() && reply.value("success", false) == true) {
    return strategy.execute(reply, request.path, request.pause);
  }
  std::string message = "Unknown error";
  if (reply.is_object() && reply.contains("message")) {
    // get<std::string> would throw on a message that is not text, so such a value is shown as
    // JSON: {"message": 42} prints 42.
    message = reply["message"].is_string() ? reply["message"].get<std::string>() : reply["message"].dump();
  }
  kernel::sendException(kernel::getLogger("upload"), message, std::nullopt, std::string(SERVER_BUSY_PREFIX));
  // Null, unlike aborted(1), carries no exit status, so the caller can still go on after a
  // refusal.
  return nullptr;
}

}  // namespace

std::shared_ptr<UploadResult> doUpload(UploadStrategy& strategy, const UploadRequest& request) {
  try {
    return attempt(strategy, request);
  } catch (const PauseUploadError& error) {
    kernel::flushPrint(error.what());
    kernel::flushPrint("Use --resume to continue upload");
    // A pause was asked for, so it ends the flow with status 0 where the errors below use 1.
    return aborted(0);
  } catch (const ResumeNotSupportedError&) {
    return unsupported("Resume is", "--resume");
  } catch (const PauseNotSupportedError&) {
    return unsupported("Pause functionality is", "--pause");
  } catch (const E2EENotSupportedError&) {
    return unsupported("End-to-end encryption is", "--e2ee");
  } catch (const UploadParameterMismatchError& error) {
    kernel::sendException(kernel::getLogger("upload"),
                          "Cannot resume: " + error.parameter() + " mismatch.\nOriginal upload used \"" +
                              error.originalValue() + "\" but \"" + error.requestedValue() +
                              "\" was requested.\nPlease use the same parameters as the original upload.",
                          std::nullopt, std::nullopt);
    return aborted(1);
  } catch (const ResumeValidationError& error) {
    kernel::sendException(kernel::getLogger("upload"), error.what(), error.action(), std::nullopt);
    return aborted(1);
  } catch (...) {
    // Whatever has no clause above lands here, a plain UploadOperationalException included.
    const std::exception_ptr error = std::current_exception();
    // Tested before anything is printed; the bare throw passes on the same exception object.
    if (isUserInterrupt(error)) throw;
    kernel::sendException(kernel::getLogger("upload"), error, std::nullopt, std::string(SERVER_BUSY_PREFIX));
    return aborted(1);
  }
}

std::optional<int> abortExitCode(const std::shared_ptr<UploadResult>& result) {
  // dynamic_cast yields null for a null pointer as well as for an ordinary result, so both give
  // nullopt.
  if (const auto* abort = dynamic_cast<const UploadAbortResult*>(result.get())) return abort->exitCode;
  return std::nullopt;
}

UploadStrategyFactory uploadStrategyFactory() {
  const auto upload = loadedAddonRecord("Upload");
  // A missing record and a record without the factory both fall through to the throw.
  if (upload && upload->createUploadStrategy) return upload->createUploadStrategy;
  throw std::logic_error("The Upload addon provides no createUploadStrategy");
}

}  // namespace qvn
