/*
 * Serves the requests of one connection, chiefly the download of the shared item. A request passes
 * from reading its head through authentication and path clean-up to a route table, with static
 * files as the fallback. The writer, request, path, range and close flag belong to a single
 * request and are reset before the next one is read. A download runs the start hooks, claims its
 * place under the download limit before its last bytes leave, waits for the recipient's
 * acknowledgement and then runs the completion hooks. Failures travel as exceptions and become an
 * error page only while no headers have been sent.
 */
#include "bases/server/DownloadHandler.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ios>
#include <system_error>
#include <vector>

#include "bases/e2ee/E2EEManager.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/reader/FileSourceReader.hpp"
#include "bases/reader/FolderChangedException.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/server/AuthMixin.hpp"
#include "bases/server/HandlerChain.hpp"
#include "bases/server/HttpStatus.hpp"
#include "bases/server/Server.hpp"
#include "bases/server/Socket.hpp"
#include "bases/server/StaticFiles.hpp"
#include "bases/server/TransferProgress.hpp"
#include "bases/util/BoundedJson.hpp"
#include "bases/util/ControlText.hpp"
#include "bases/util/HtmlText.hpp"

namespace qvn::server {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("DownloadHandler"); }

// The most bytes per sendfile call for a plain file, and the call times that grow or shrink it.
constexpr std::size_t SENDFILE_STEP = 4u << 20;
// A call under 20 ms doubles the step and one over 100 ms halves it. The gap between the two
// leaves the step alone, so it does not flip on small variations.
constexpr std::chrono::milliseconds SENDFILE_QUICK{20};
constexpr std::chrono::milliseconds SENDFILE_SLOW{100};

// The download limit was taken by other downloads while this one was still being sent.
class DownloadLimitTaken : public std::runtime_error {
 public:
  DownloadLimitTaken() : std::runtime_error("the download limit was reached by other downloads") {}
};

// One random UUID per process, on every response.
const std::string& processETag() {
  // The static is initialised once, even when several threads arrive together. If the random
  // source fails, the exception leaves it uninitialised and the next call tries again.
  static const std::string value = [] {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for the ETag");
    // Sets the version 4 and variant bits of a random UUID: 0xFF in byte 6 becomes 0x4F, and 0xFF
    // in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // Room for 32 hex digits, 4 dashes and the terminating zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(out);
  }();
  return value;
}

std::string localTimeText() {
  std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, so handlers on other threads cannot overwrite it as they
  // could the shared buffer of localtime.
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string accessLogTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%b/%Y %H:%M:%S", &tm);
  return buf;
}

}  // namespace

DownloadHandler::DownloadHandler(Server& server, Connection* connection) : server_(server), connection_(connection) {
  buildRoutes();
}

DownloadHandler::~DownloadHandler() = default;

// Fills the tables that dispatch searches. The keys of headPathMap have a second use:
// isProtectedPath reads them, so adding a HEAD route also makes that path refused when it is asked
// for without the uid prefix. A HEAD request with no entry there falls back to getPathMap, so a
// GET route may be run for HEAD.
void DownloadHandler::buildRoutes() {
  headPathMap["/download"] = [this](const QueryMap&) { handleDownloadHead(); };
  headPathMap["/static/index.html"] = [this](const QueryMap&) { serveStaticFile(true); };
  headPathMap["/"] = [this](const QueryMap& q) { handleBareLink(true, q); };
  headPathMap[""] = [this](const QueryMap& q) { handleBareLink(true, q); };

  getPathMap["/download"] = [this](const QueryMap&) { handleDownload(); };
  getPathMap["/static/index.html"] = [this](const QueryMap& q) { servePage(q); };
  getPathMap["/"] = [this](const QueryMap& q) { handleBareLink(false, q); };
  getPathMap[""] = [this](const QueryMap& q) { handleBareLink(false, q); };
  getPathMap["/static/js/ProgressServiceWorker.js"] = [this](const QueryMap&) {
    proxyStaticScript("/static/js/ProgressServiceWorker.js", {"Service-Worker: script", "Cache-Control: no-cache"});
  };
  getPathMap["/static/js/E2EE.js"] = [this](const QueryMap&) { proxyStaticScript("/static/js/E2EE.js", {}); };
  getPathMap["/e2ee/manifest"] = [this](const QueryMap&) { handleManifest(); };
  getPathMap["/e2ee/tags"] = [this](const QueryMap& q) { handleTags(q); };
  getPathMap["/status"] = [this](const QueryMap&) { handleStatus(); };

  postPathMap["/e2ee/init"] = [this](const nlohmann::json& body) { handleInit(body); };
  // Without this setting the path has no entry, and a POST to it ends as an ordinary 404.
  if (kernel::jsLogToServerDebugSetting())
    postPathMap["/debug/log"] = [this](const nlohmann::json& body) { handleDebugLog(body); };

  if (server_.webRTC) server_.webRTC->registerRoutes(*this);
}

// Expects the path as the client sent it, before the uid prefix is removed. With uid "ab12",
// "/download" is protected while "/ab12/download" is not in the table and passes. The index page
// is exempt although it has a HEAD route.
bool DownloadHandler::isProtectedPath(const std::string& path) const {
  return path != "/static/index.html" && headPathMap.count(path) > 0;
}

// ---------------------------------------------------------------- connection

void DownloadHandler::handle() {
  if (!connection_) return;
  server_.handlerChain.setupRoutes(*this);
  // Each turn serves one request with fresh state. A leftover range_ or path_ would otherwise
  // apply to the next request on the connection.
  for (;;) {
    writer_ = std::make_unique<ResponseWriter>(*connection_);
    writer_->setCommonHeaders([this](ResponseWriter& w) { writeCommonHeaders(w); });
    request_ = HttpRequest{};
    path_.clear();
    range_.reset();
    closeAfter_ = true;
    // Stays false when an exception ends the request, so the connection closes after any failure.
    // processRequest returns true only after an authentication challenge whose request body has
    // been read.
    bool again = false;
    try {
      auto head = readRequestHead(*connection_, server_.limits);
      if (!head) break;  // the peer closed without a request: dropped silently
      request_ = std::move(*head);
      again = processRequest();
    } catch (const BadRequest& e) {
      // Sending the error page can fail as well when the peer has gone. That second failure is
      // dropped, since no one is left to receive an answer.
      try {
        sendError(e.status(), e.what());
      } catch (const std::exception&) {
      }
    } catch (const ConnectionTimeout&) {
      try {
        sendError(408, "Request Timeout");
      } catch (const std::exception&) {
      }
    } catch (const ConnectionError& e) {
      logger()->debug("Connection ended: {}", e.what());
    } catch (...) {
      // Takes whatever the clauses above did not, including exceptions from routes, so that the
      // close below still runs.
      server_.onRequestError(std::current_exception());
    }
    if (!again || server_.stop) break;
  }
  connection_->lingerClose();
  if (server_.stop) server_.shutdown();
}

// Returns whether the connection may carry another request.
bool DownloadHandler::processRequest() {
  const std::string& method = request_.method;
  if (method != "GET" && method != "HEAD" && method != "POST") {
    sendError(501, "Unsupported method ('" + method + "')");
    return false;
  }
  // Credentials are checked before the path is looked at, so a client without them gets the same
  // 401 for existing, missing and protected paths.
  if (!handleAuthentication()) {
    // Keep the connection for the retry, once the refused request's body is out of the way.
    try {
      // Unread body bytes would be taken for the start of the next request's head. A length that
      // cannot be determined makes that boundary unknown, and the connection is closed instead.
      std::size_t n = contentLength(request_, server_.limits);
      if (n > 0) connection_->readExact(n, std::chrono::steady_clock::now() + server_.limits.headTimeout);
    } catch (const BadRequest&) {
      return false;
    }
    return !closeAfter_;
  }

  auto [rawPath, query] = splitTarget(request_.target);
  // Must be decided on the raw path: once the prefix is gone, "/ab12/download" and "/download"
  // look the same.
  const bool forbidden = isProtectedPath(rawPath);
  std::string path = rawPath;
  const std::string prefix = "/" + server_.uid;
  // A link that is just "/ab12" leaves an empty path here, which is why the tables have an entry
  // for "" beside "/".
  if (!server_.uid.empty() && path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
  path_ = path;

  if (forbidden) {
    writer_->sendResponse(403);
    writer_->endHeaders();
    return false;
  }

  QueryMap params = parseQuery(query);
  // Ranges are read for GET alone. When the header does not parse, range_ stays empty although the
  // header is present, and handleDownload tells that case apart by testing for the header itself.
  if (method == "GET") {
    if (auto header = request_.headers.get("Range")) {
      std::string why;
      range_ = parseRange(*header, &why);
      if (!why.empty()) logger()->error("{}", why);
    }
  }
  dispatch(params);
  return false;
}

void DownloadHandler::dispatch(const QueryMap& query) {
  const std::string& method = request_.method;
  if (method == "POST") {
    std::size_t n = contentLength(request_, server_.limits);
    // A POST without a body reaches its route as an empty object, so routes can rely on receiving
    // an object.
    nlohmann::json body = nlohmann::json::object();
    if (n > 0) {
      // The body is read before the route is looked up, so a bad body on an unknown path gets 400,
      // not 404.
      std::string raw = connection_->readExact(n, std::chrono::steady_clock::now() + server_.limits.headTimeout);
      try {
        body = util::parseBoundedJson(raw);
      } catch (const util::JsonTooDeep&) {
        sendError(400, "JSON body nested too deeply");
        return;
      } catch (const util::InvalidJson&) {
        // null is not an object, so unparsable text meets the same 400 below as a valid array or
        // number.
        body = nullptr;
      }
      if (!body.is_object()) {
        sendError(400, "Invalid JSON body");
        return;
      }
    }
    auto it = postPathMap.find(path_);
    if (it == postPathMap.end()) {
      handle404("Not Found");
      return;
    }
    try {
      // A lost connection is passed on, as no error page could reach the peer. Other failures
      // become a 500, unless headers are already out: a second status line would then land inside
      // the first response's body.
      it->second(body);
    } catch (const ConnectionError&) {
      throw;
    } catch (const std::exception& e) {
      logger()->error("POST {} failed: {}", path_, e.what());
      if (writer_->headersDone()) throw;
      sendError(500, e.what());
    }
    return;
  }

  const bool head = method == "HEAD";
  const Route* route = nullptr;
  if (head) {
    if (auto it = headPathMap.find(path_); it != headPathMap.end()) route = &it->second;
  }
  // HEAD without its own route uses the GET route, which has to leave out the body itself, as
  // sendBytes does.
  if (!route) {
    if (auto it = getPathMap.find(path_); it != getPathMap.end()) route = &it->second;
  }
  logger()->debug("[ROUTE] {} {} -> handler={}", method, path_, route ? "found" : "NOT FOUND (using default)");
  // Exceptions from these routes are not turned into a 500 here; they rise to handle.
  if (route) {
    (*route)(query);
    return;
  }
  try {
    serveStaticFile(head);
  } catch (const ConnectionError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("Static file {} failed: {}", path_, e.what());
    if (writer_->headersDone()) throw;
    sendError(500, e.what());
  }
}

// ---------------------------------------------------------------- authentication

bool DownloadHandler::handleAuthentication() {
  // A missing or empty password turns authentication off, even if a user name is configured.
  if (!server_.authPassword || server_.authPassword->empty()) return true;
  auto result = AuthMixin::check(request_.headers.get("Authorization"),
                                 server_.authUser.value_or(kernel::DEFAULT_AUTH_USER_NAME), *server_.authPassword);
  switch (result.outcome) {
    case AuthMixin::Outcome::Accepted:
      // The name was chosen by the client, so control characters are escaped before it enters the
      // log.
      logger()->info("Authentication successful for user: '{}'", util::escapeControls(result.user));
      return true;
    case AuthMixin::Outcome::NoHeader:
      logger()->warn("Authentication challenge sent: No or invalid auth header");
      break;
    case AuthMixin::Outcome::Malformed:
      logger()->error("Error decoding credentials: {}", util::escapeControls(result.error));
      break;
    case AuthMixin::Outcome::Rejected:
      logger()->warn("Authentication failed: Invalid credentials for user '{}'", util::escapeControls(result.user));
      break;
  }
  sendAuthChallenge();
  return false;
}

void DownloadHandler::sendAuthChallenge() {
  writer_->sendResponse(401);
  writer_->sendHeader("WWW-Authenticate", std::string("Basic realm=\"") + REALM + "\"");
  writer_->sendHeader("Content-type", "text/html; charset=utf-8");
  writer_->sendHeader("Content-Length", std::to_string(AuthMixin::CHALLENGE_BODY.size()));
  writer_->endHeaders();
  if (request_.method != "HEAD") writer_->write(AuthMixin::CHALLENGE_BODY);
  // Lets handle read the retry with credentials on this same connection. The Content-Length above
  // makes that possible, because it marks where the challenge ends without a close.
  closeAfter_ = false;
}

// ---------------------------------------------------------------- shared pieces

FileInfo DownloadHandler::getFileInfo(bool quoteName) const {
  // Builds a new reader on every call, so the result reflects the item as it is now. A size of 0
  // stands for both an empty item and an unknown size; a caller that must tell them apart asks the
  // reader, as handleDownload does.
  FileInfo info;
  info.path = (fs::path(server_.directory) / server_.file).string();
  info.reader = reader::build(info.path, kernel::readerFolderCompressionSetting());
  info.name = quoteName ? percentEncode(info.reader->contentName()) : info.reader->contentName();
  info.size = info.reader->size().value_or(0);
  info.contentType = info.reader->contentType();
  return info;
}

void DownloadHandler::writeCommonHeaders(ResponseWriter& writer) {
  std::string name;
  std::uint64_t size = 0;
  // The lookup can throw, for instance when the item has been removed. Letting that escape would
  // prevent even an error page from being sent, so name and size fall back to the configured name
  // and 0.
  try {
    auto info = getFileInfo(true);
    name = std::move(info.name);
    size = info.size;
  } catch (const std::exception& e) {
    // The item may be gone; the headers still describe the share by its name.
    logger()->debug("Item information unavailable: {}", e.what());
    name = percentEncode(server_.file);
  }
  std::string mode = server_.enableWebRTC ? "P2P" : "HTTP";
  if (server_.e2eeEnabled) mode += "+E2EE";
  writer.sendHeader("Server", std::string("QVN Server/") + kernel::PUBLIC_VERSION);
  writer.sendHeader("Last-Modified", httpDate(std::time(nullptr)));
  writer.sendHeader("Accept-Ranges", "bytes");
  writer.sendHeader("ETag", processETag());
  writer.sendHeader("QVN-Server", kernel::PUBLIC_VERSION);
  writer.sendHeader("QVN-FileName", name);
  writer.sendHeader("QVN-FileSize", std::to_string(size));
  writer.sendHeader("QVN-Mode", mode);
}

void DownloadHandler::sendBytes(std::string_view payload, std::string_view contentType) {
  writer_->sendResponse(200);
  writer_->sendHeader("Content-Type", contentType);
  writer_->sendHeader("Content-Length", std::to_string(payload.size()));
  writer_->endHeaders();
  if (request_.method != "HEAD") writer_->write(payload);
}

// The message goes to the debug log only. The client gets the fixed three-byte body that the
// Content-Length announces, or just the headers for HEAD.
void DownloadHandler::handle404(const std::optional<std::string>& message) {
  if (message) logger()->debug("{}", *message);
  writer_->sendResponse(404);
  writer_->sendHeader("Content-Type", "text/html");
  writer_->sendHeader("Content-Length", "3");
  writer_->endHeaders();
  if (request_.method != "HEAD") writer_->write("404");
}

void DownloadHandler::handleForbiddenHead() {
  writer_->sendResponse(403);
  writer_->endHeaders();
}

void DownloadHandler::logAccessError(int code, const std::string& message) const {
  std::string peer = connection_ ? connection_->peerAddress() : "-";
  std::string line = peer + " - - [" + accessLogTime() + "] code " + std::to_string(code) + ", message " +
                     util::escapeControls(message) + "\n";
  // The line is built first and written with one call, so lines from other threads do not end up
  // in the middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void DownloadHandler::sendError(int code, const std::string& message) {
  std::string text = message.empty() ? std::string(statusReason(code)) : message;
  logAccessError(code, text);
  // The error is logged even when no answer can follow. Once headers are out, a second response
  // would corrupt the first, so the method stops here.
  if (!connection_ || (writer_ && writer_->headersDone())) return;
  // Whatever a failed route had begun is discarded.
  writer_ = std::make_unique<ResponseWriter>(*connection_);
  // The replacement writer knows nothing of the callback set in handle, so it is installed again.
  writer_->setCommonHeaders([this](ResponseWriter& w) { writeCommonHeaders(w); });
  // The text can repeat parts of the request, such as an unsupported method name, and is therefore
  // escaped for HTML as well as for the log.
  std::string body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
      "<p>Error code: " +
      std::to_string(code) + "</p>\n<p>Message: " + util::htmlEscape(text) +
      ".</p>\n<p>Error code explanation: " + std::to_string(code) + " - " + util::htmlEscape(statusExplanation(code)) +
      ".</p>\n</body>\n</html>\n";
  const bool withBody = request_.method != "HEAD" && code >= 200 && code != 204 && code != 304;
  writer_->sendResponse(code, text);
  writer_->sendHeader("Connection", "close");
  writer_->sendHeader("Content-Type", "text/html;charset=utf-8");
  writer_->sendHeader("Content-Length", std::to_string(body.size()));
  writer_->endHeaders();
  if (withBody) writer_->write(body);
  closeAfter_ = true;
}

// ---------------------------------------------------------------- hooks

void DownloadHandler::handleStartDownloadActions(std::uint64_t size) {
  // Start, completion and failure are handed to the handler chain together with this handler. The
  // matching own... methods further down hold this class's own reaction to the same three events.
  server_.handlerChain.startDownload(*this, size);
}

void DownloadHandler::handlePostDownloadActions(std::uint64_t size) {
  server_.handlerChain.completeDownload(*this, size);
}

void DownloadHandler::handleDownloadExceptionActions(std::exception_ptr error) {
  server_.handlerChain.downloadException(*this, std::move(error));
}

void DownloadHandler::ownStartDownload(std::uint64_t) {
  server_.printLine("[" + localTimeText() + "] Downloading by user");
}

void DownloadHandler::ownCompleteDownload(std::uint64_t) {
  server_.printLine(
      "File sending is complete. Please wait for the recipient to finish downloading before you close the "
      "application.\n");
  server_.doAfterDownload(connection_);
}

void DownloadHandler::ownDownloadException(std::exception_ptr error) {
  try {
    // Rethrowing is the way to sort a stored exception by its type. The clauses must stay in order
    // from specific to general: std::system_error is also a std::exception and would be swallowed
    // by that clause if it came first.
    std::rethrow_exception(error);
  } catch (const reader::FolderChangedException& e) {
    server_.printError("\n⚠️  TRANSFER ABORTED: " + util::escapeControls(e.what()));
    server_.printError("The shared folder contents changed during the transfer.");
    server_.printError("Please ensure the folder contents remain stable and try sharing again.\n");
    server_.setLastError(LastError{"folder_changed", e.what(), e.filePath()});
  } catch (const ConnectionError&) {
    server_.printError("\nConnection disconnected, wait retrying.\n");
  } catch (const std::system_error&) {
    server_.printError("\nUser closes the connection, please try again.\n");
  } catch (const std::exception& e) {
    logger()->debug("handleDownloadExceptionActions: {}", e.what());
  } catch (...) {
    logger()->debug("handleDownloadExceptionActions: unknown error");
  }
}

// ---------------------------------------------------------------- bare link

void DownloadHandler::handleBareLink(bool head, const QueryMap& query) {
  // Chooses between the page and the raw download by User-Agent. No agent, or one without
  // "Mozilla" such as curl, gets the file. PowerShell's web client also says "Mozilla", so its own
  // name is tested to send it to the download too.
  auto agent = request_.headers.get("User-Agent");
  std::string target = "/static/index.html";
  if (!agent || agent->find("Mozilla") == std::string::npos || agent->find("WindowsPowerShell") != std::string::npos)
    target = "/download";
  // serveStaticFile resolves path_ and not an argument, so the new target has to be stored before
  // the route runs.
  path_ = target;
  auto& table = head ? headPathMap : getPathMap;
  auto it = table.find(target);
  if (it == table.end()) {
    handle404("No route for " + target);
    return;
  }
  it->second(query);
}

// ---------------------------------------------------------------- download

void DownloadHandler::handleDownloadHead() {
  // Answers from the item's information alone. It neither runs the start hooks nor takes a claim,
  // so asking for the headers does not use up a download.
  auto info = getFileInfo(true);
  writer_->sendResponse(200);
  writer_->sendHeader("Content-Length", std::to_string(info.size));
  writer_->sendHeader("Content-type", info.contentType);
  writer_->sendHeader("Content-Disposition", "attachment; filename=" + info.name + "; filename*=UTF-8''" + info.name);
  writer_->endHeaders();
}

// Sends the item or one range of it. Every status is decided before the first header goes out;
// after that, a failure can only cut the body short. The completion hooks run only when the bytes
// written reach the expected length and the recipient has acknowledged them.
void DownloadHandler::handleDownload() {
  // The name is taken unquoted because sendBody passes it to the encryptor as it is; the headers
  // below encode it themselves.
  auto info = getFileInfo(false);
  try {
    // Runs before anything is sent, so a hook can still refuse the download by throwing
    // PermissionError, which becomes a 403.
    handleStartDownloadActions(info.size);
  } catch (const PermissionError& e) {
    logger()->info("Download refused: {}", e.what());
    writer_->sendResponse(403);
    writer_->endHeaders();
    return;
  }
  // A download that does not finish leaves the claim it took for others.
  auto giveBack = [this] {
    server_.releaseClaim(connection_);
    claimed_ = false;
  };
  const bool rangeHeader = request_.headers.has("Range");
  const bool sized = info.reader->size().has_value();
  // Opened once the status is known: it counts this response's bytes, a range's own length.
  std::optional<TransferProgress> progress;
  try {
    auto refuseRange = [&] {
      writer_->sendResponse(416);
      writer_->sendHeader("Content-Range", "bytes */" + std::to_string(info.size));
      writer_->endHeaders();
    };
    if (range_ && !info.reader->supportsRange()) {
      refuseRange();
      return;
    }
    // start and end are both inclusive positions in the item. For 1000 bytes and a range of 200 to
    // 5000, last is 999, end becomes 999, the length is 999 - 200 + 1 = 800 and the header reads
    // "bytes 200-999/1000". With size 0, last stays 0, as 0 - 1 would wrap to a huge number.
    std::uint64_t start = range_ ? range_->start : 0;
    std::uint64_t last = info.size > 0 ? info.size - 1 : 0;
    std::uint64_t end = range_ && range_->end ? std::min(*range_->end, last) : last;
    if (rangeHeader) {
      // Covers a header that did not parse, and also items of size 0 or unknown size, for which
      // any start is >= 0.
      if (!range_ || !info.reader->supportsRange() || start >= info.size) {
        refuseRange();
        return;
      }
      writer_->sendResponse(206);
      writer_->sendHeader("Content-Length", std::to_string(end - start + 1));
      writer_->sendHeader("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                               std::to_string(info.size));
    } else {
      writer_->sendResponse(200);
      // When the size is unknown no length is announced, and the client recognises the end of the
      // body by the connection closing. That holds because processRequest never keeps the
      // connection after a dispatched request.
      if (info.size > 0) writer_->sendHeader("Content-Length", std::to_string(info.size));
    }
    writer_->sendHeader("Content-type", info.contentType);
    // filename* (RFC 6266) lets clients such as curl -OJ decode a non-ASCII name; filename stays for the rest.
    writer_->sendHeader("Content-Disposition", "attachment; filename=" + percentEncode(info.name) +
                                                   "; filename*=UTF-8''" + percentEncode(info.name));
    const bool hasBody = !(info.size == 0 && sized);
    // 0 means there is no total to check against, so the comparison of written and expected below
    // cannot fail for an unsized body.
    const std::uint64_t expected = sized && info.size > 0 ? end - start + 1 : 0;
    // An absolute position in the item, not a number of bytes sent: it begins at start and the
    // senders move it forward. Subtracting start gives the bytes of this response.
    std::uint64_t count = start;
    {
      // Uncorked before waiting for the acknowledgement, or the last partial segment would wait too.
      std::optional<Connection::Cork> cork;
      if (hasBody) cork.emplace(*connection_);
      writer_->endHeaders();
      progress.emplace(
          expected, server_.cliMode, [this](const std::string& line) { server_.printProgress(line); },
          [this](const std::string& line) { server_.printError(line); });
      if (hasBody) sendBody(info, start, end, sized, *progress, count);
    }
    claimCompletion();  // a body without a last block of its own (empty, unsized) claims here
    // The kernel took the last bytes, which is not yet the recipient having them: a recipient that
    // goes away now leaves them unacknowledged.
    const std::uint64_t written = count - start;
    const bool arrived = connection_->waitAcknowledged([&](std::size_t pending) { progress->update(written, pending); },
                                                       [this] { return server_.stop.load(); });
    // Throwing sends a vanished recipient through the same clause as a connection lost during the
    // body. A server that is stopping is not the recipient's doing, so that case takes the quiet
    // path below.
    if (!arrived && !server_.stop) throw ConnectionError("the recipient left before it had received everything");
    // Fewer bytes than expected happens when the file shrank while it was being sent. The
    // completion hooks must not run then, so the claim is returned and the progress display is
    // cut.
    if (!arrived || written < expected) {
      giveBack();
      progress->cut();
      return;
    }
    progress->finish(written);
  } catch (const DownloadLimitTaken& e) {
    if (progress) progress->cut();
    logger()->info("Download not completed: {}", e.what());
    closeAfter_ = true;
    return;
  } catch (const reader::FolderChangedException&) {
    giveBack();
    if (progress) progress->cut();
    handleDownloadExceptionActions(std::current_exception());
    return;
  } catch (const ConnectionError&) {
    giveBack();
    if (progress) progress->cut();
    handleDownloadExceptionActions(std::current_exception());
    return;
  } catch (const std::system_error&) {
    giveBack();
    if (progress) progress->cut();
    handleDownloadExceptionActions(std::current_exception());
    return;
  } catch (...) {
    // Unexpected errors still return the claim before they rise to handle; otherwise it would go
    // on blocking other downloads.
    giveBack();
    throw;
  }
  // Placed after the try block, so an exception from a completion hook is not reported as a broken
  // transfer. The hooks receive the size of the whole item, even when a range was sent.
  handlePostDownloadActions(info.size);
  giveBack();  // an override that did not count the download leaves its claim for others
}

// Called just before the block that holds the last byte, so a download that finds the limit used
// up stops with its final part unsent. claimed_ makes repeated calls harmless: the later call in
// handleDownload does nothing when a sender has already claimed.
void DownloadHandler::claimCompletion() {
  if (claimed_) return;
  if (!server_.claimDownload(connection_)) throw DownloadLimitTaken();
  claimed_ = true;
}

void DownloadHandler::sendPlainFile(const std::string& path, std::uint64_t start, std::uint64_t end,
                                    TransferProgress& progress, std::uint64_t& count) {
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::system_error(errno, std::system_category(), "open " + path);
  // A fast recipient gets large calls, fewer system calls for the same bytes; a slow one keeps
  // the block size, so that progress still moves several times a second.
  const std::size_t least = kernel::transferChunkSize();
  // If the configured chunk size is above 4 MiB, both bounds are equal and the step stays
  // constant.
  const std::size_t most = std::max(least, SENDFILE_STEP);
  std::size_t step = least;
  while (count <= end) {
    // end is inclusive, hence the + 1: at count 900 with end 999, 100 bytes remain. Then 900 + 100
    // > 999 shows that this call would include the last byte, and the claim is made first.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(step, end - count + 1));
    if (count + want > end) claimCompletion();
    const auto began = std::chrono::steady_clock::now();
    std::size_t sent = connection_->sendFile(file.get(), count, want);
    const auto took = std::chrono::steady_clock::now() - began;
    // Starting from 256 KiB, four quick calls in a row reach the 4 MiB ceiling. A slow call halves
    // the step, but not below the configured chunk size.
    if (took < SENDFILE_QUICK)
      step = std::min(step * 2, most);
    else if (took > SENDFILE_SLOW)
      step = std::max(step / 2, least);
    count += sent;
    progress.update(count - start, connection_->unacknowledged());
    if (sent < want) break;  // the file became shorter: the client sees a short body
  }
}

// Sends positions start to end of the item and advances count. An unencrypted plain file of known
// size goes through sendfile; other items are read block by block, encrypted if required, trimmed
// to the range and written.
void DownloadHandler::sendBody(FileInfo& info, std::uint64_t start, std::uint64_t end, bool sized,
                               TransferProgress& progress, std::uint64_t& count) {
  e2ee::E2EEManager* manager = server_.e2eeEnabled ? server_.e2eeManager.get() : nullptr;
  if (!manager && sized) {
    if (auto* file = dynamic_cast<reader::FileSourceReader*>(info.reader.get())) {
      sendPlainFile(file->path(), start, end, progress, count);
      return;
    }
  }
  const std::size_t blockSize = manager ? manager->chunkSize() : kernel::transferChunkSize();
  // With encryption every block is sealed whole under its own index and the output is cut to the
  // range, so a ranged body is exactly those bytes of the one ciphertext stream and no nonce is
  // ever used for two different plaintexts.
  const std::uint64_t firstBlock = manager ? start / blockSize : 0;
  const std::uint64_t readFrom = manager ? firstBlock * blockSize : start;
  std::unique_ptr<e2ee::StreamEncryptor> encryptor;
  // The encryptor has to begin at the same block index as the stream below, or the blocks would be
  // sealed under the wrong positions.
  if (manager) encryptor = manager->createEncryptor(info.name, info.size, firstBlock, true);
  auto stream = info.reader->iterChunks(blockSize, readFrom);
  std::vector<std::uint8_t> block;
  crypto::Bytes sealed;
  std::uint64_t skip = start - readFrom;
  while (stream->next(block)) {
    const std::uint8_t* data = block.data();
    std::size_t length = block.size();
    if (encryptor) {
      encryptor->encryptChunkInto(crypto::ByteView(block.data(), block.size()), sealed);
      // length stays the size of the plain block, so positions in the encrypted body match those
      // in the item and the range arithmetic holds for both.
      data = sealed.data();
    }
    // Drops what lies before start in the first block. A block shorter than skip is consumed
    // whole, and the rest of skip carries over to the next one.
    if (skip > 0) {
      std::size_t cut = static_cast<std::size_t>(std::min<std::uint64_t>(skip, length));
      data += cut;
      length -= cut;
      skip -= cut;
    }
    // Cuts the last block at the end of the range. The subtraction cannot wrap, because the loop
    // is left as soon as count passes end. An unsized body has no such end and runs until the
    // stream is exhausted, so its claim is made in handleDownload.
    if (sized) length = static_cast<std::size_t>(std::min<std::uint64_t>(length, end - count + 1));
    if (sized && count + length > end) claimCompletion();
    if (length > 0) writer_->write(std::string_view(reinterpret_cast<const char*>(data), length));
    count += length;
    progress.update(count - start, connection_->unacknowledged());
    if (sized && count > end) break;
  }
}

// ---------------------------------------------------------------- static files

void DownloadHandler::serveStaticFile(bool head) {
  auto target = resolveStaticPath(server_.baseDir, path_);
  if (!target) {
    sendError(404, "File not found");
    return;
  }
  if (target->isDirectory) {
    // Without the trailing slash a browser would resolve relative links against the parent
    // directory. The redirect adds the slash and keeps the query.
    if (!path_.ends_with("/")) {
      writer_->sendResponse(301);
      std::string location = path_ + "/";
      auto [_, query] = splitTarget(request_.target);
      if (!query.empty()) location += "?" + query;
      writer_->sendHeader("Location", location);
      writer_->sendHeader("Content-Length", "0");
      writer_->endHeaders();
      return;
    }
    std::optional<StaticTarget> index;
    for (const char* name : {"index.html", "index.htm"}) {
      index = resolveStaticPath(server_.baseDir, path_ + name);
      if (index && !index->isDirectory) break;
      // Clears a match that is itself a directory, so that after the loop index is either a usable
      // file or empty.
      index.reset();
    }
    if (!index) {
      std::string listing = directoryListing(target->path, path_);
      writer_->sendResponse(200);
      writer_->sendHeader("Content-type", "text/html; charset=utf-8");
      writer_->sendHeader("Content-Length", std::to_string(listing.size()));
      writer_->endHeaders();
      if (!head) writer_->write(listing);
      return;
    }
    // Continues below as though the index file had been requested directly.
    target = index;
  } else if (path_.ends_with("/")) {
    sendError(404, "File not found");
    return;
  }

  // Kind, size and time are read from the opened descriptor, so they describe the very file that
  // is sent even if the path is replaced meanwhile. Anything but a regular file, such as a pipe or
  // a device, gets a 404.
  util::UniqueFd file(::open(target->path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    sendError(404, "File not found");
    return;
  }
  // HTTP gives If-None-Match precedence, so the date is ignored when both headers are present. A
  // date that does not parse leads to a full response.
  if (auto since = request_.headers.get("If-Modified-Since"); since && !request_.headers.has("If-None-Match")) {
    if (auto when = parseHttpDate(*since); when && st.st_mtime <= *when) {
      writer_->sendResponse(304);
      writer_->endHeaders();
      return;
    }
  }
  writer_->sendResponse(200);
  writer_->sendHeader("Content-type", guessContentType(target->path));
  writer_->sendHeader("Content-Length", std::to_string(st.st_size));
  writer_->sendHeader("Last-Modified", httpDate(st.st_mtime));
  writer_->endHeaders();
  if (head) return;
  std::uint64_t offset = 0;
  const auto total = static_cast<std::uint64_t>(st.st_size);
  // One call may send less than was asked for, so the loop continues from the new offset. A result
  // of 0 before the total means the file has become shorter, and without the break the loop would
  // never end.
  while (offset < total) {
    std::size_t sent = connection_->sendFile(file.get(), offset, static_cast<std::size_t>(total - offset));
    if (sent == 0) break;
    offset += sent;
  }
}

}  // namespace qvn::server
