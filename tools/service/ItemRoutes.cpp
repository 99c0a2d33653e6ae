/*
 * Answers GET and HEAD requests for shared items and static files. handle() splits the path into
 * item id and route, and item() looks up the upload, turns away those that are missing, unfinished
 * or expired, and passes the rest to download(), page() or settings(). What these return, errors
 * and redirects included, then gets the common headers. Item bytes come from ItemStorage, either
 * by redirect or as a StreamedBody sent after the method has returned, while item records and
 * download counts live in Store.
 */
#include "tools/service/ItemRoutes.hpp"

#include <unistd.h>
#include <zlib.h>

#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "bases/crypto/Base64.hpp"
#include "bases/server/RangeHeader.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/FormatSize.hpp"
#include "bases/util/HtmlText.hpp"
#include "tools/service/FileText.hpp"
#include "tools/service/Replies.hpp"
#include "tools/service/WebForms.hpp"

namespace qvn::service {

namespace {

using nlohmann::json;

// HTTP dates are in GMT with English day and month names, which %a and %b give in the C locale.
std::string httpDate(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

std::string shownTime(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

// Browsers get the page at the bare link, everything else the file (as the sharing server does).
bool wantsPage(const Request& request) {
  // Windows PowerShell's web client also says Mozilla in its agent, so it is told apart here and
  // gets the file.
  std::string agent = request.header("user-agent");
  return agent.find("Mozilla") != std::string::npos && agent.find("WindowsPowerShell") == std::string::npos;
}

// The search goes on behind the inserted value, so a value that contains the marker is not
// expanded again and the loop ends. The marker must not be empty.
std::string replaceAll(std::string text, const std::string& marker, const std::string& value) {
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

// Doubles as the list of what may be served: staticFile answers 404 for an extension that is not
// here. The lookup is exact, so ".PNG" is not found.
const std::map<std::string, std::string>& staticTypes() {
  static const std::map<std::string, std::string> types = {{".js", "text/javascript; charset=utf-8"},
                                                           {".css", "text/css; charset=utf-8"},
                                                           {".png", "image/png"},
                                                           {".ico", "image/x-icon"},
                                                           {".svg", "image/svg+xml"}};
  return types;
}

}  // namespace

// Packs what the page needs to decrypt the item: JSON, compressed with zlib, then in base64 so
// that it can stand in HTML. Fields missing from e2eeData become an empty list or empty text, but
// e2eeData itself must be valid JSON or parse throws.
std::string embeddedEncryptionData(const Upload& upload) {
  json e2ee = json::parse(upload.e2eeData);
  json data = {
      {"manifest", {{"filename", upload.fileName}, {"filesize", upload.fileSize}, {"chunkSize", upload.chunkSize}}},
      {"tags", e2ee.value("tags", json::array())},
      {"nonceBase", e2ee.value("nonceBase", "")},
      {"commitment", e2ee.value("commitment", "")}};
  std::string text = data.dump();
  // compressBound gives the largest size the result can have, so the buffer cannot be too small.
  // compress2 then sets length to the size used, and the string is cut to it before encoding.
  uLongf length = compressBound(text.size());
  std::string packed(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
                text.size(), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("Cannot compress the encryption data");
  packed.resize(length);
  return crypto::base64Encode(packed);
}

ItemRoutes::ItemRoutes(std::string staticDir, std::string version, Store& store, ItemStorage& storage,
                       std::shared_ptr<spdlog::logger> log)
    : staticDir_(std::move(staticDir)),
      version_(std::move(version)),
      store_(store),
      storage_(storage),
      log_(std::move(log)) {}

// Returns nullopt for methods and paths that do not belong here. "/0.abc/download" gives the id
// "0.abc" and the route "/download"; "/0.abc" and "/0.abc/" both give an empty route.
std::optional<Response> ItemRoutes::handle(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  const std::string& path = request.path;
  if (path.rfind("/static/", 0) == 0) return staticFile(path.substr(8));
  if (path.rfind("/0.", 0) != 0) return std::nullopt;
  std::size_t slash = path.find('/', 1);
  std::string itemId = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string route = slash == std::string::npos ? "" : path.substr(slash);
  if (route == "/") route.clear();
  return item(request, itemId, route);
}

// Adds to the headers already there, so it runs once per response. The file name goes through
// percentEncode because it may hold characters that a header line cannot carry.
void ItemRoutes::addCommonHeaders(Response& response, const Upload& upload) const {
  std::string mode = upload.e2ee ? "HTTP+Upload+E2EE" : "HTTP+Upload";
  auto& h = response.headers;
  h.emplace_back("Server", "QVN Server/" + version_);
  h.emplace_back("QVN-Server", version_);
  h.emplace_back("QVN-Mode", mode);
  h.emplace_back("QVN-FileName", util::percentEncode(upload.fileName));
  h.emplace_back("QVN-FileSize", std::to_string(upload.fileSize));
  h.emplace_back("Accept-Ranges", "bytes");
  h.emplace_back("ETag", "\"" + upload.itemId + "\"");
  h.emplace_back("Last-Modified", httpDate(upload.created));
}

// Escapes only text; title goes to page() as given. The qualified name is needed because the
// member function page hides the free one.
Response ItemRoutes::gone(int status, const std::string& title, const std::string& text) {
  return htmlReply(status, qvn::service::page(title, "<p>" + util::htmlEscape(text) + "</p>"));
}

Response ItemRoutes::item(const Request& request, const std::string& itemId, const std::string& route) {
  auto upload = store_.findItem(itemId);
  // Unknown, open and ended uploads get the same answer, so a visitor cannot tell them apart.
  // These early returns go without the common headers.
  if (!upload || upload->state == "open" || upload->state == "ended")
    return gone(404, "File not found",
                "There is no file at this link: it has expired and was removed, or the "
                "link is incomplete.");
  if (upload->state == "failed") return gone(404, "File not available", "The upload of this file did not complete.");
  // The end is exclusive: at the very second of expires the item is already gone.
  if (upload->expires <= clock())
    return gone(410, "File expired",
                "This file was stored until " + shownTime(upload->expires) + " and has been removed.");
  Response response;
  if (route == "/download" || (route.empty() && !wantsPage(request)))
    response = download(request, *upload);
  else if (route.empty())
    response = page(*upload);
  else if (route == "/settings")
    response = settings(*upload);
  else
    return gone(404, "Not found", "This link has no such page.");
  addCommonHeaders(response, *upload);
  return response;
}

// Answers with a redirect when the storage offers a direct URL, else with the bytes, whole or as
// one range. HEAD is neither redirected nor given a range: it reports the full size with status
// 200.
Response ItemRoutes::download(const Request& request, const Upload& upload) {
  std::string disposition = "attachment; filename=" + util::percentEncode(upload.fileName);
  bool head = request.method == "HEAD";
  if (!head) {
    if (auto direct = storage_.downloadUrl(upload.uid, upload.fileName)) {
      Response redirect{302, "text/plain; charset=utf-8", "", {{"Location", *direct}}};
      return redirect;
    }
  }
  std::shared_ptr<ItemSource> source;
  try {
    source = storage_.open(upload.uid);
  } catch (const StorageError& e) {
    log_->error("event=item_unreadable uid={} error=\"{}\"", upload.uid, e.what());
    return jsonRefusal(500, "The file cannot be read");
  }
  auto size = static_cast<std::uint64_t>(source->size());
  // For an empty item size - 1 would wrap to a huge unsigned number, so end is set to 0 here and
  // the length is set to 0 separately below.
  std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
  int status = 200;
  std::string rangeHeader = request.header("range");
  Response response;
  if (!rangeHeader.empty() && !head) {
    auto range = server::parseRange(rangeHeader);
    // A range that starts at or behind the end gets 416 with the real size. With an empty item
    // this holds for every range.
    if (!range || range->start >= size) {
      response = {416, "text/plain; charset=utf-8", "", {{"Content-Range", "bytes */" + std::to_string(size)}}};
      return response;
    }
    start = range->start;
    // An open or too large end is cut to the last byte: for 1000 bytes, a range from 900 to 5000
    // becomes 900-999, which is 100 bytes with both ends included.
    end = std::min(range->end.value_or(size - 1), size - 1);
    status = 206;
    response.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
  }
  response.status = status;
  response.contentType = "application/octet-stream";
  response.headers.emplace_back("Content-Disposition", disposition);
  auto body = std::make_shared<StreamedBody>();
  body->offset = static_cast<std::int64_t>(start);
  body->length = size == 0 ? 0 : static_cast<std::int64_t>(end - start + 1);
  // The response needs a descriptor of its own, since MHD closes the one it gets, while the source
  // keeps its own. Without a descriptor, or when dup fails, the bytes go through read, whose
  // lambda keeps the source alive until the answer is sent.
  if (source->fileDescriptor() >= 0) body->fd.reset(::dup(source->fileDescriptor()));
  if (!body->fd)
    body->read = [source](std::int64_t position, char* buffer, std::size_t length) {
      return source->read(position, buffer, length);
    };
  response.stream = body;
  // Only an answer that starts at byte 0 counts, so a client fetching the parts from 0, 400 and
  // 800 adds one download, not three.
  if (!head && start == 0) store_.countDownload(upload.itemId);
  return response;
}

// Fills the placeholders of item.html, which is read anew for each request, so an edited page
// shows without a restart.
Response ItemRoutes::page(const Upload& upload) {
  auto text = readFileText(staticDir_ + "/item.html");
  if (!text) {
    log_->error("event=page_missing path={}/item.html", staticDir_);
    return jsonRefusal(500, "The page is missing");
  }
  std::string html = std::move(*text);
  // Text values such as the name are escaped before they go into the HTML; numbers and base64 need
  // no escaping. A new placeholder needs a line here and its marker in item.html, spelled alike
  // down to the spaces.
  html = replaceAll(html, "{{ fileName }}", util::htmlEscape(upload.fileName));
  html = replaceAll(html, "{{ fileSize }}", std::to_string(upload.fileSize));
  html = replaceAll(html, "{{ shownSize }}", util::formatSize(static_cast<std::uint64_t>(upload.fileSize)));
  html = replaceAll(html, "{{ expires }}", shownTime(upload.expires));
  html = replaceAll(html, "{{ itemId }}", util::htmlEscape(upload.itemId));
  html = replaceAll(html, "{{ encrypted }}", upload.e2ee ? "true" : "false");
  html = replaceAll(html, "{{ embeddedData }}", upload.e2ee ? embeddedEncryptionData(upload) : "");
  return htmlReply(200, html);
}

Response ItemRoutes::settings(const Upload& upload) {
  // Escapes the value but not the name, so names must be fixed texts.
  auto row = [](const std::string& name, const std::string& value) {
    return "<tr><th>" + name + "</th><td>" + util::htmlEscape(value) + "</td></tr>\n";
  };
  std::string body = "<table class=\"item-settings\">\n" + row("Name", upload.fileName) +
                     row("Size", util::formatSize(static_cast<std::uint64_t>(upload.fileSize)) + " (" +
                                     std::to_string(upload.fileSize) + " bytes)") +
                     row("Stored until", shownTime(upload.expires)) + row("Retention", upload.retention) +
                     row("Downloads", std::to_string(upload.downloads)) +
                     row("End-to-end encrypted", upload.e2ee ? "yes" : "no") + "</table>\n<p><a href=\"/" +
                     util::htmlEscape(upload.itemId) + "\">Back to the file</a></p>";
  return htmlReply(200, qvn::service::page("File settings", body));
}

Response ItemRoutes::staticFile(const std::string& relative) {
  // Only plain names below the static directory: no empty, dot or dot-dot segment, no backslash.
  std::size_t start = 0;
  // The <= lets the loop see the empty segment behind a final slash: "js/" has size 3, start
  // becomes 3, and the empty rest is refused. An empty path is refused in the same way.
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    std::string segment = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string::npos)
      return jsonRefusal(404, "Not found");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The last dot decides: "app.min.js" is looked up as ".js". Without a dot there is no type, and
  // the answer is 404 before the disk is touched.
  std::size_t dot = relative.rfind('.');
  auto type = dot == std::string::npos ? staticTypes().end() : staticTypes().find(relative.substr(dot));
  if (type == staticTypes().end()) return jsonRefusal(404, "Not found");
  auto text = readFileText(staticDir_ + "/" + relative);
  if (!text) return jsonRefusal(404, "Not found");
  Response response = {200, type->second, std::move(*text), {}};
  // Keeps send() from adding "no-store", so browsers may cache static files, unlike pages and
  // downloads.
  response.cacheable = true;
  return response;
}

}  // namespace qvn::service
