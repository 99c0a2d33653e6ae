/*
 * Drives the end of a pull upload from the events of the sharing server. A finished download leads
 * to the upload's end call, then to the readiness check, and the outcome is written into the
 * shared UploadResult; a broken download records its error there instead. Both paths finish by
 * stopping the server, so the result must be filled in before forceShutdown is called. Reports
 * posted to "/shutdown" arrive separately and mark the server as failed.
 */
#include "addons/Upload/DownloadByUploadHandler.hpp"

#include <system_error>

#include "addons/Upload/BaseUpload.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/server/DownloadHandler.hpp"
#include "bases/server/Server.hpp"

namespace qvn::addons::upload {

namespace {

auto logger() { return kernel::getLogger("DownloadByUploadHandler"); }

// A message that is not a string is shown as its JSON text, so {"message": 404} gives "404"; the
// fallback serves only when the field is absent.
std::string messageOf(const nlohmann::json& reply, const char* fallback) {
  if (!reply.is_object() || !reply.contains("message")) return fallback;
  const auto& message = reply["message"];
  return message.is_string() ? message.get<std::string>() : message.dump();
}

}  // namespace

DownloadByUploadHandler::DownloadByUploadHandler(BaseUpload& upload, std::shared_ptr<UploadResult> result,
                                                 std::string retention, std::string fileName, std::uint64_t fileSize)
    : upload_(upload),
      result_(std::move(result)),
      retention_(std::move(retention)),
      fileName_(std::move(fileName)),
      fileSize_(fileSize) {}

// The lambdas keep a reference to the handler and, for POST, this layer's address, so both must
// still exist whenever a route is called.
void DownloadByUploadHandler::setupRoutes(server::DownloadHandler& handler) {
  // A path of the HEAD table is protected: without the link prefix every method gets 403.
  handler.headPathMap["/shutdown"] = [&handler](const server::QueryMap&) { handler.handleForbiddenHead(); };
  handler.postPathMap["/shutdown"] = [this, &handler](const nlohmann::json& body) {
    handleShutdownReport(handler, body);
  };
}

void DownloadByUploadHandler::handleShutdownReport(server::DownloadHandler& handler, const nlohmann::json& body) {
  try {
    // The acknowledgement goes out before the body is looked at, so the service gets the same
    // answer whether or not it sent a message.
    handler.sendBytes(R"({"success": true})", "application/json");
    if (body.is_object() && body.contains("message")) {
      const std::string message = messageOf(body, "");
      kernel::sendException(logger(), message);
      handler.server().error = true;
      kernel::flushPrint("Server error reported: " + message);
    }
  } catch (const std::exception& error) {
    logger()->error("Error handling shutdown request: {}", error.what());
    kernel::flushPrint(std::string("Error handling shutdown request: ") + error.what());
    forceShutdown(handler);
  }
}

// Does not call the layer below, and neither does completeDownload; only downloadException passes
// its event on.
void DownloadByUploadHandler::startDownload(server::DownloadHandler& handler, std::uint64_t, server::HandlerBelow&) {
  handler.server().printLine(localTimeStamp() + " Uploading to server");
}

void DownloadByUploadHandler::completeDownload(server::DownloadHandler& handler, std::uint64_t size,
                                               server::HandlerBelow&) {
  const std::string& uid = handler.server().uid;
  // Locking keeps the result alive through the slow service calls below. If it is already gone,
  // there is nowhere to record an outcome and only the server is left to stop.
  const auto result = result_.lock();
  if (!result) {
    forceShutdown(handler);
    return;
  }
  try {
    // The end call reports the size handed over with the download event, whereas the readiness
    // check further down uses the size given at construction.
    const nlohmann::json reply = upload_.end(uid, size, fileName_, retention_);
    if (reply.is_object() && reply.value("success", false) == true && reply.contains("link") &&
        reply["link"].is_string()) {
      result->link = reply["link"].get<std::string>();
    } else {
      result->success = false;
      result->message = reply.is_null() ? "No response" : messageOf(reply, "No response");
    }
    kernel::flushPrint(
        "Finish uploading, please still wait a moment because the Quorvane server is processing your file.");
    kernel::flushPrint();
    // The check comes first in the condition, so the service is asked even when no link arrived;
    // success needs both its yes and a link.
    if (upload_.checkServerReady(uid, fileName_, fileSize_) && result->link) {
      kernel::flushPrint("Server verification completed successfully!");
      result->success = true;
    } else {
      kernel::flushPrint("Server verification failed.");
      result->success = false;
      result->message = "Server verification failed";
    }
  } catch (const std::exception& error) {
    // Reached when either service call throws, or when "success" in the reply is not a boolean. A
    // link stored earlier stays, so success is what tells the outcome.
    result->success = false;
    result->message = error.what();
  }
  forceShutdown(handler);
}

void DownloadByUploadHandler::downloadException(server::DownloadHandler& handler, std::exception_ptr error,
                                                server::HandlerBelow& below) {
  try {
    // Rethrown only to learn its type: system errors, such as socket failures, get the printed
    // hint, and the rest fall through quietly to be recorded below.
    std::rethrow_exception(error);
  } catch (const std::system_error&) {
    kernel::flushPrint();
    kernel::flushPrint("Server closes the connection, please try again.");
    kernel::flushPrint();
  } catch (...) {
  }
  if (const auto result = result_.lock()) {
    result->success = false;
    result->message = "Download exception: " + kernel::describeException(error);
  }
  below.downloadException(error);
  forceShutdown(handler);
}

// The common exit of the download paths; the stop flag is raised before shutdown() is called, so
// it is already set while the server winds down.
void DownloadByUploadHandler::forceShutdown(server::DownloadHandler& handler) {
  handler.server().stop = true;
  handler.server().shutdown();
}

}  // namespace qvn::addons::upload
