// The routes around the download: the page, the proxied scripts, status, encryption, debug log.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bases/e2ee/E2EEManager.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/curl/CurlHandles.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/server/DownloadHandler.hpp"
#include "bases/server/JsonText.hpp"
#include "bases/server/Server.hpp"
#include "bases/server/StaticFiles.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/HtmlText.hpp"

namespace qvn::server {

namespace {

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("DownloadHandler"); }

// Works in place and resumes the search behind the inserted text, so a replacement that contains
// the searched text is not replaced again: "a" to "aa" turns "aba" into "aabaa" and ends. An empty
// search text would match at every position and never finish, hence the early return.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Throws when the file cannot be opened, so callers can tell that case from a file with no
// content.
std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("No such file: " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An absent parameter gives the fallback, while text that is present must be a whole non-negative
// number. The parse is signed so that "-1" is seen as negative and refused instead of wrapping
// round to a huge unsigned count.
std::uint64_t parseCount(const std::optional<std::string>& value, std::uint64_t fallback) {
  if (!value) return fallback;
  std::size_t used = 0;
  long long parsed = std::stoll(*value, &used);  // throws on text that is no number
  // stoll stops at the first character that does not fit, so "12ab" would pass as 12; used is then
  // 2 against a size of 4, and the text is refused.
  if (used != value->size()) throw std::invalid_argument("invalid literal for int(): '" + *value + "'");
  if (parsed < 0) throw std::invalid_argument("negative value: " + *value);
  return static_cast<std::uint64_t>(parsed);
}

// Response headers of the proxied script that no longer describe the body we pass on, or that
// our own header block writes.
bool isDroppedProxyHeader(const std::string& name) {
  static const char* DROPPED[] = {"content-length",
                                  "content-encoding",
                                  "transfer-encoding",
                                  "connection",
                                  "keep-alive",
                                  "date",
                                  "server",
                                  "etag",
                                  "last-modified",
                                  "accept-ranges",
                                  "content-range",
                                  "upgrade",
                                  "trailer",
                                  "proxy-connection",
                                  "set-cookie"};
  std::string n = util::asciiLower(name);
  // rfind with position 0 can only match at the start, so a name that merely contains the prefix
  // is kept.
  if (n.rfind("qvn-", 0) == 0) return true;
  return std::find(std::begin(DROPPED), std::end(DROPPED), n) != std::end(DROPPED);
}

struct Fetched {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// 16 << 20 is 16,777,216 bytes. The body is held in memory until it is sent, so this bounds what
// one script can take up.
constexpr std::size_t MAX_SCRIPT_BYTES = 16 << 20;

// libcurl calls this for each piece of the body. Returning fewer bytes than were offered makes it
// abort the transfer, so a script that would pass the limit ends as a failed fetch and
// proxyStaticScript turns to the bundled copy. A body of exactly the limit still passes.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<Fetched*>(user);
  if (out->body.size() + size * count > MAX_SCRIPT_BYTES) return 0;
  out->body.append(data, size * count);
  return size * count;
}

// libcurl delivers one header line per call without a terminating null, hence the explicit length.
// A line without a colon, such as the blank one that ends the block, is ignored. The full size is
// returned in every case, because any other value would abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<Fetched*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    out->headers.clear();  // a new response (after a redirect) replaces the previous headers
  } else if (auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

Fetched fetchScript(const std::string& url, const std::vector<std::string>& extraHeaders) {
  kernel::CurlEasy curl(curl_easy_init());
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  kernel::CurlList list;
  for (const auto& h : extraHeaders) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) throw std::runtime_error("curl_slist_append failed");
    (void)list.release();
    list.reset(next);
  }
  Fetched out;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) throw std::runtime_error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- page

void DownloadHandler::servePage(const QueryMap& query) {
  // The page is built in full before the first header goes out: its length is then known, and a
  // failure on the way can still be answered with a 500.
  std::string page;
  try {
    page = readWholeFile(server_.baseDir / "static" / "index.html");
    FileInfo info = getFileInfo(false);
    replaceAll(page, "{{ STATIC_SERVER }}", kernel::staticServer());
    replaceAll(page, "uid=****", server_.uid);
    // The name sits in the page's markup: escaped, so a file name cannot add markup or script.
    replaceAll(page, "{{ fileName }}", util::htmlEscape(info.name));
    replaceAll(page, "{{ fileSize }}", std::to_string(info.size));

    bool debug = kernel::jsDebugSetting();
    bool serverDebug = kernel::jsLogToServerDebugSetting();
    bool webrtcDisabled = kernel::disableWebRTCSetting();
    // The query can only switch debugging on. "debug=server", in any letter case, sets the
    // server-side flag, a true value sets the page's own, and a false or unreadable value leaves
    // the settings as they are.
    if (auto value = firstValue(query, "debug")) {
      if (util::asciiLower(*value) == "server")
        serverDebug = true;
      else if (parseURLBooleanParam(value).value_or(false))
        debug = true;
    }
    // A webrtc parameter takes precedence over the server's enableWebRTC, and a readable value
    // over the stored setting too: true makes webrtcDisabled false. An unreadable value leaves the
    // stored setting in force. Without the parameter, a server with enableWebRTC off disables
    // WebRTC whatever the setting says.
    bool decided = false;
    if (auto value = firstValue(query, "webrtc")) {
      decided = true;
      auto flag = parseURLBooleanParam(value);
      if (flag) webrtcDisabled = !*flag;
    }
    if (!decided && !server_.enableWebRTC) webrtcDisabled = true;
    // These match exact lines of index.html. If the wording or spacing there changes, nothing is
    // replaced and the page silently keeps its default.
    if (debug) replaceAll(page, "const DEBUG = false;", "const DEBUG = true;");
    if (webrtcDisabled) replaceAll(page, "const DISABLE_WEBRTC = false;", "const DISABLE_WEBRTC = true;");
    if (serverDebug) replaceAll(page, "const SERVER_DEBUG = false;", "const SERVER_DEBUG = true;");
  } catch (const std::exception& e) {
    logger()->error("Page error: {}", e.what());
    sendError(500, e.what());
    return;
  }

  const std::uint64_t length = page.size();
  if (range_) {
    // Also catches an empty page, where any start is out of range, so length - 1 below cannot wrap
    // round.
    if (range_->start >= length) {
      writer_->sendResponse(416);
      writer_->sendHeader("Content-Range", "bytes */" + std::to_string(length));
      writer_->endHeaders();
      return;
    }
    // Both ends are inclusive and the end is cut to the last byte: for a page of 1000 bytes,
    // 900-2000 becomes 900-999 with a Content-Length of 999 - 900 + 1 = 100. An open range from
    // 900 gives the same.
    std::uint64_t end = std::min<std::uint64_t>(range_->end.value_or(length - 1), length - 1);
    writer_->sendResponse(206);
    writer_->sendHeader("Content-Length", std::to_string(end - range_->start + 1));
    writer_->sendHeader("Content-Range", "bytes " + std::to_string(range_->start) + "-" + std::to_string(end) + "/" +
                                             std::to_string(length));
    writer_->sendHeader("Content-type", "text/html");
    writer_->endHeaders();
    if (request_.method != "HEAD")
      writer_->write(std::string_view(page).substr(range_->start, end - range_->start + 1));
    return;
  }
  writer_->sendResponse(200);
  writer_->sendHeader("Content-Length", std::to_string(length));
  writer_->sendHeader("Content-type", "text/html");
  writer_->endHeaders();
  if (request_.method != "HEAD") writer_->write(page);
}

// ---------------------------------------------------------------- scripts

void DownloadHandler::proxyStaticScript(const std::string& scriptPath, const std::vector<std::string>& extraHeaders) {
  // The page ships with its own copy of each script. Without a configured static server that copy
  // is served at once; with one, it stands in whenever the remote copy cannot be had, so that an
  // encrypted share still opens on a machine that reaches nothing but the sharing server.
  const auto configured = kernel::staticServerOverrideSetting();
  const bool useRemote = configured && !configured->empty();
  auto bundled = resolveStaticPath(server_.baseDir, scriptPath);
  if (bundled && bundled->isDirectory) bundled.reset();
  std::string failure;
  // With neither a configured static server nor a bundled copy, the address from
  // kernel::staticServer() is still tried.
  if (useRemote || !bundled) {
    const std::string url = kernel::staticServer() + scriptPath;
    Fetched fetched;
    try {
      fetched = fetchScript(url, extraHeaders);
    } catch (const std::exception& e) {
      logger()->error("Failed to fetch {} from {}: {}", scriptPath, url, e.what());
      failure = e.what();
    }
    // Nothing has been written to the client yet, so a failed fetch can fall through to the
    // bundled copy. Once the response has begun, the route stays with the remote one.
    if (failure.empty()) {
      try {
        writer_->sendResponse(200);
        for (const auto& [name, value] : fetched.headers)
          if (!isDroppedProxyHeader(name)) writer_->sendHeader(name, value);
        writer_->sendHeader("Content-Length", std::to_string(fetched.body.size()));
        writer_->endHeaders();
      } catch (const ConnectionError&) {
        // A failure of the client connection is passed up, since an error page would have to
        // travel over that same connection.
        throw;
      } catch (const std::exception& e) {
        logger()->error("Script proxy error: {}", e.what());
        sendError(500, e.what());
        return;
      }
      if (request_.method != "HEAD") writer_->write(fetched.body);
      return;
    }
  }
  std::string body;
  try {
    if (!bundled) throw std::runtime_error("no bundled copy of " + scriptPath);
    body = readWholeFile(bundled->path);
  } catch (const std::exception& e) {
    logger()->error("Bundled script {} unavailable: {}", scriptPath, e.what());
    // When a fetch was tried and failed, its reason is reported rather than the missing local
    // copy, as it is the more useful of the two.
    sendError(502, "Failed to fetch from remote server: " + (failure.empty() ? std::string(e.what()) : failure));
    return;
  }
  if (useRemote) logger()->warn("Serving the bundled {} instead of the static server's copy", scriptPath);
  writer_->sendResponse(200);
  writer_->sendHeader("Content-Type", "text/javascript; charset=utf-8");
  writer_->sendHeader("Content-Length", std::to_string(body.size()));
  writer_->sendHeader("Cache-Control", "no-cache");
  writer_->endHeaders();
  if (request_.method != "HEAD") writer_->write(body);
}

// ---------------------------------------------------------------- status

void DownloadHandler::handleStatus() {
  std::string body;
  try {
    nlohmann::ordered_json payload;
    // lastError() hands out a copy, so the record stays consistent while another thread sets a new
    // one. "error" is present in both cases, and is null when nothing has been recorded.
    if (auto last = server_.lastError()) {
      nlohmann::ordered_json record;
      record["type"] = last->type;
      record["detail"] = last->detail;
      record["filePath"] = last->filePath ? nlohmann::ordered_json(*last->filePath) : nlohmann::ordered_json(nullptr);
      payload["error"] = record;
    } else {
      payload["error"] = nullptr;
    }
    body = toJsonText(payload);
  } catch (const std::exception& e) {
    logger()->error("Status endpoint error: {}", e.what());
    sendError(500, "Status endpoint error");
    return;
  }
  writer_->sendResponse(200);
  writer_->sendHeader("Content-Type", "application/json");
  writer_->sendHeader("Content-Length", std::to_string(body.size()));
  writer_->sendHeader("Cache-Control", "no-cache");
  writer_->endHeaders();
  if (request_.method != "HEAD") writer_->write(body);
}

// ---------------------------------------------------------------- encryption

namespace {
// The encryption routes call this last, once the body text is complete, so that a failure while
// building it can still be sent as an error status.
void sendJson(ResponseWriter& writer, const std::string& method, const std::string& body) {
  writer.sendResponse(200);
  writer.sendHeader("Content-Type", "application/json");
  writer.sendHeader("Content-Length", std::to_string(body.size()));
  writer.endHeaders();
  if (method != "HEAD") writer.write(body);
}
}  // namespace

void DownloadHandler::handleManifest() {
  logger()->debug("[E2EE] Manifest request - e2eeEnabled={}", server_.e2eeEnabled ? "True" : "False");
  // The manager is dereferenced below, so the flag alone is not enough. A share without encryption
  // answers as if the route did not exist.
  if (!server_.e2eeEnabled || !server_.e2eeManager) {
    handle404("[E2EE] E2EE not enabled, returning silent 404 for /e2ee/manifest");
    return;
  }
  std::string body;
  try {
    FileInfo info = getFileInfo(false);
    body = toJsonText(server_.e2eeManager->manifest(info.name, info.size, server_.e2eeKeyInLink));
  } catch (const std::exception& e) {
    logger()->error("[E2EE] Manifest error: {}", e.what());
    sendError(500, e.what());
    return;
  }
  sendJson(*writer_, request_.method, body);
}

void DownloadHandler::handleTags(const QueryMap& query) {
  if (!server_.e2eeEnabled || !server_.e2eeManager) {
    handle404("[E2EE] E2EE not enabled, returning silent 404 for /e2ee/tags");
    return;
  }
  std::string body;
  try {
    // A missing start means 0. A malformed or negative one throws and is answered with 500 by the
    // catch below, as is a malformed count.
    std::uint64_t start = parseCount(firstValue(query, "start"), 0);
    auto countText = firstValue(query, "count");
    long long count = 0;
    if (countText) {
      std::size_t used = 0;
      count = std::stoll(*countText, &used);
      if (used != countText->size()) throw std::invalid_argument("invalid literal for int(): '" + *countText + "'");
    }
    logger()->debug("[E2EE] Tags request: start={}, count={}", start, count);
    // A missing count is still 0 here and is refused like a negative one. The casts to unsigned
    // below rely on this check.
    if (count <= 0) {
      logger()->warn("[E2EE] Invalid count parameter: {}", count);
      sendError(400, "Invalid count parameter: " + std::to_string(count));
      return;
    }
    // Only the asked range is copied: a receiver asks once per few blocks, and copying every tag
    // each time made the whole download quadratic in its block count.
    const auto& storage = *server_.e2eeManager->encryptionMetaStorage();
    logger()->debug("[E2EE] Total tags available: {}", storage.count(e2ee::EncryptionMetaStorage::GLOBAL_STREAM));
    const std::uint64_t stop = start + static_cast<std::uint64_t>(count);
    nlohmann::ordered_json list = e2ee::tagListToJson(
        storage.loadRange(e2ee::EncryptionMetaStorage::GLOBAL_STREAM, start, static_cast<std::uint64_t>(count)));
    logger()->debug("[E2EE] Returning {} tags for range [{}, {})", list.size(), start, stop);
    nlohmann::ordered_json payload;
    payload["tags"] = std::move(list);
    body = toJsonText(payload);
  } catch (const std::exception& e) {
    logger()->error("[E2EE] Tags endpoint error: {}", e.what());
    sendError(500, e.what());
    return;
  }
  sendJson(*writer_, request_.method, body);
}

void DownloadHandler::handleInit(const nlohmann::json& body) {
  if (!server_.e2eeEnabled || !server_.e2eeManager) {
    handle404("[E2EE] E2EE not enabled, returning silent 404 for /e2ee/init");
    return;
  }
  // Whoever sits between the receiver and this server could swap the public key in this exchange;
  // with the key in the link there is nothing to swap.
  if (server_.e2eeKeyInLink) {
    logger()->warn("[E2EE] Key exchange refused: this share's key travels in its link");
    sendError(403, "Key exchange disabled: the key is in the link");
    return;
  }
  auto key = body.find("publicKey");
  // The type is tested before the value is read, because get would throw on anything but a string,
  // outside the try block below.
  if (key == body.end() || !key->is_string() || key->get<std::string>().empty()) {
    sendError(400, "Missing publicKey");
    return;
  }
  std::string text;
  try {
    FileInfo info = getFileInfo(false);
    text = toJsonText(server_.e2eeManager->handleInit(key->get<std::string>(), info.name, info.size));
  } catch (const std::exception& e) {
    logger()->error("E2EE init error: {}", e.what());
    sendError(500, e.what());
    return;
  }
  sendJson(*writer_, request_.method, text);
}

// ---------------------------------------------------------------- debug log

void DownloadHandler::handleDebugLog(const nlohmann::json& body) {
  std::string text;
  try {
    // A missing or null member gives the fallback. A string is taken as it is, and any other value
    // becomes its JSON text, so the number 42 is printed as 42 instead of throwing.
    auto field = [&](const char* name, const char* fallback) {
      auto it = body.find(name);
      if (it == body.end() || it->is_null()) return std::string(fallback);
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    std::string category = field("category", "CLIENT");
    std::string message = field("message", "");
    std::string timestamp = field("timestamp", "");
    // Shortened for the printed line only: "abcdef123456" becomes "abcdef12". The check below
    // takes the full id, so two sessions that share their first eight characters each get their
    // User-Agent line.
    std::string session = field("sessionId", "unknown").substr(0, 8);
    server_.printLine("[" + timestamp + "] [CLIENT-DEBUG] [" + category + "] [Session:" + session + "] " + message);
    if (server_.markSessionSeen(field("sessionId", "unknown")))
      server_.printLine("[CLIENT-DEBUG] [INFO] [Session:" + session +
                        "] User-Agent: " + request_.headers.get("User-Agent").value_or("Unknown"));
    text = toJsonText(nlohmann::ordered_json{{"status", "success"}});
  } catch (const std::exception& e) {
    logger()->error("Error handling debug log: {}", e.what());
    sendError(500, std::string("Debug log handler error: ") + e.what());
    return;
  }
  sendBytes(text, "application/json; charset=utf-8");
}

}  // namespace qvn::server
