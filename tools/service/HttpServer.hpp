#pragma once
// The HTTP side on libmicrohttpd: a pool of its internal threads accepts and parses, and every
// complete request (body included) goes to one handler, called on the pool thread.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace qvn::service {

struct Request {
  std::string method;
  std::string path;  // decoded, without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::map<std::string, std::string> cookies;
  std::string body;
  std::string peer;

  std::string header(const std::string& lowerName) const;
  std::string queryValue(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;

struct TlsFiles {
  std::string certificatePem;
  std::string keyPem;
};

class HttpServer {
 public:
  static constexpr std::size_t MAX_BODY = 1 << 20;

  // Serves on an already bound and listening socket, which it takes over.
  // errorLog receives libmicrohttpd's own complaints (TLS handshakes, broken connections).
  HttpServer(int listeningSocket, Handler handler, unsigned threads, std::optional<TlsFiles> tls,
             std::function<void(const std::string&)> errorLog);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Refuses new connections and waits for the requests in flight.
  void stop();

  const Handler& handler() const { return handler_; }
  const std::function<void(const std::string&)>& errorLog() const { return errorLog_; }

 private:
  Handler handler_;
  std::function<void(const std::string&)> errorLog_;
  std::optional<TlsFiles> tls_;  // MHD reads the PEM texts for its whole life
  MHD_Daemon* daemon_ = nullptr;
};

// Binds HOST:PORT (port 0 picks one) and listens; returns the socket and the bound port.
std::pair<int, unsigned> bindListener(const std::string& host, unsigned port);

}  // namespace qvn::service
