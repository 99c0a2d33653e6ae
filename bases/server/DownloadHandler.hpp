#pragma once
// The request handler of one connection: authentication, the link prefix, the route tables, the
// download route with ranges and encryption, the page and its helper routes, static files.
// Addons do not derive from it: they put layers on the server's HandlerChain, which extend the
// tables and wrap the download hooks.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bases/server/HttpRequest.hpp"
#include "bases/server/RangeHeader.hpp"
#include "bases/server/ResponseWriter.hpp"
#include "bases/server/UrlCodec.hpp"

namespace qvn::reader {
class SourceReader;
}

namespace qvn::server {

class Connection;
class Server;
class TransferProgress;

// The shared item as the handler sees it at one moment.
struct FileInfo {
  std::string path;        // directory joined with file
  std::string name;        // content name, percent-encoded when asked for
  std::uint64_t size = 0;  // 0 when the reader cannot know it
  std::string contentType;
  std::unique_ptr<reader::SourceReader> reader;
};

// A start hook refuses the download; answered with 403.
class PermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DownloadHandler final {
 public:
  using Route = std::function<void(const QueryMap& query)>;
  using PostRoute = std::function<void(const nlohmann::json& body)>;

  static constexpr const char* REALM = "Quorvane Protected Resource";

  // connection may be null: such a handler serves nothing and only reports through the hooks.
  DownloadHandler(Server& server, Connection* connection);
  ~DownloadHandler();
  DownloadHandler(const DownloadHandler&) = delete;
  DownloadHandler& operator=(const DownloadHandler&) = delete;

  // Serves the connection's requests until it closes, then makes the connection-end check.
  void handle();

  // The route tables, built before the first request; the server's layers extend them.
  std::map<std::string, Route> headPathMap;
  std::map<std::string, Route> getPathMap;
  std::map<std::string, PostRoute> postPathMap;

  bool handleAuthentication();
  void sendAuthChallenge();

  // Hooks of a download GET, run through the server's layers down to the handler's own.
  void handleStartDownloadActions(std::uint64_t size);
  void handlePostDownloadActions(std::uint64_t size);
  void handleDownloadExceptionActions(std::exception_ptr error);

  FileInfo getFileInfo(bool quoteName = true) const;
  void sendBytes(std::string_view payload, std::string_view contentType = "text/plain; charset=utf-8");
  void handle404(const std::optional<std::string>& message = std::nullopt);
  void handleForbiddenHead();
  // Error response: the message as reason phrase, a small HTML page, connection closed afterwards,
  // and one access-log line on standard error.
  void sendError(int code, const std::string& message = {});

  static std::optional<bool> parseURLBooleanParam(const std::optional<std::string>& value) {
    return qvn::server::parseURLBooleanParam(value);
  }

  // The request being served.
  Server& server() { return server_; }
  const Server& server() const { return server_; }
  const HttpRequest& request() const { return request_; }
  // The path after prefix removal, without the query.
  const std::string& path() const { return path_; }
  const std::optional<ByteRange>& range() const { return range_; }
  ResponseWriter& response() { return *writer_; }
  // Writes the headers every response ends with (used by ResponseWriter).
  void writeCommonHeaders(ResponseWriter& writer);
  // True when the path is a key of headPathMap other than the page.
  bool isProtectedPath(const std::string& path) const;

 protected:
  // Routes of the base tables.
  void handleDownload();
  void handleDownloadHead();
  void handleBareLink(bool head, const QueryMap& query);
  void serveStaticFile(bool head);
  void servePage(const QueryMap& query);
  void proxyStaticScript(const std::string& scriptPath, const std::vector<std::string>& extraHeaders);
  void handleStatus();
  void handleManifest();
  void handleTags(const QueryMap& query);
  void handleInit(const nlohmann::json& body);
  void handleDebugLog(const nlohmann::json& body);

 private:
  friend class HandlerChain;
  // The handler's own hooks, under every layer: the start line; the completion line and the
  // count; the failure's message.
  void ownStartDownload(std::uint64_t size);
  void ownCompleteDownload(std::uint64_t size);
  void ownDownloadException(std::exception_ptr error);

  void buildRoutes();
  // Serves one request; true when the connection may carry another one.
  bool processRequest();
  void dispatch(const QueryMap& query);
  // Streams bytes start..end (the whole stream when unsized); count ends past the last byte sent.
  void sendBody(FileInfo& info, std::uint64_t start, std::uint64_t end, bool sized, TransferProgress& progress,
                std::uint64_t& count);
  void sendPlainFile(const std::string& path, std::uint64_t start, std::uint64_t end, TransferProgress& progress,
                     std::uint64_t& count);
  void logAccessError(int code, const std::string& message) const;
  // Takes one of the downloads the server still allows before the last bytes go out; throws
  // when none is left.
  void claimCompletion();

  Server& server_;
  Connection* connection_;
  std::unique_ptr<ResponseWriter> writer_;
  HttpRequest request_;
  std::string path_;
  std::optional<ByteRange> range_;
  bool closeAfter_ = true;
  bool claimed_ = false;
};

}  // namespace qvn::server
