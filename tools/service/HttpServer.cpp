/*
 * Serves HTTP through libmicrohttpd, which calls back into free functions that receive the
 * HttpServer as their context. A request's body is gathered over several callbacks in a
 * PendingRequest, then turned into a Request, passed to the handler, and its Response is copied
 * back to the library. The listening socket is opened beforehand by bindListener, and the server
 * owns it from construction on. Handler, error log and TLS texts are used by the library's
 * threads, so they have to outlive the daemon.
 */
#include "tools/service/HttpServer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <microhttpd.h>

namespace qvn::service {

namespace {

// What one request has uploaded so far, kept between onRequest calls through the state pointer
// that MHD stores for it.
struct PendingRequest {
  std::string body;
  // Never reset, so a later chunk that would still fit does not undo the refusal.
  bool tooLarge = false;
};

// Taking unsigned char keeps bytes above 127 in the range std::tolower accepts.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Fills a map from MHD's iterator. emplace keeps the first of repeated names, so "a=1&a=2" gives
// "1", and a name without a value is stored as an empty string. Returning MHD_YES continues the
// iteration.
MHD_Result collect(void* target, MHD_ValueKind, const char* key, const char* value) {
  auto* map = static_cast<std::map<std::string, std::string>*>(target);
  if (key) map->emplace(key, value ? value : "");
  return MHD_YES;
}

// Like collect, but with the name in lower case, since Request::header compares exactly. Names
// that differ just in case therefore share one entry, and the first value wins.
MHD_Result collectHeader(void* target, MHD_ValueKind, const char* key, const char* value) {
  auto* map = static_cast<std::map<std::string, std::string>*>(target);
  if (key) map->emplace(lower(key), value ? value : "");
  return MHD_YES;
}

// Gives the numeric address without the port. The zeroed buffer makes the result empty for an
// address family other than IPv4 and IPv6.
std::string peerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char text[INET6_ADDRSTRLEN] = {0};
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  else if (address->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
  return text;
}

// MUST_COPY is needed because the caller's Response is gone before MHD has finished sending.
// Queueing takes its own reference, so the destroy call afterwards drops just ours.
MHD_Result send(MHD_Connection* connection, const Response& response) {
  MHD_Response* out = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
  if (!out) return MHD_NO;
  MHD_add_response_header(out, "Content-Type", response.contentType.c_str());
  MHD_add_response_header(out, "Cache-Control", "no-store");
  for (const auto& [name, value] : response.headers) MHD_add_response_header(out, name.c_str(), value.c_str());
  MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(response.status), out);
  MHD_destroy_response(out);
  return result;
}

// MHD calls this repeatedly for one request: first with a null state, when only the headers are
// known, then once or more with upload data, and finally with an upload size of zero, which is
// when the handler runs.
MHD_Result onRequest(void* context, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadSize, void** state) {
  auto* server = static_cast<HttpServer*>(context);
  if (!*state) {
    *state = std::make_unique<PendingRequest>().release();  // owned by MHD until onCompleted
    return MHD_YES;
  }
  auto* pending = static_cast<PendingRequest*>(*state);
  // Setting the size to zero tells MHD that the chunk is consumed, even if it was dropped. The
  // body thus never grows past MAX_BODY: 1048576 bytes are accepted, one more marks the request as
  // too large.
  if (*uploadSize != 0) {
    if (pending->body.size() + *uploadSize > HttpServer::MAX_BODY)
      pending->tooLarge = true;
    else
      pending->body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  // The refusal waits for the end of the upload, because MHD does not accept a response while it
  // is still delivering chunks.
  if (pending->tooLarge) return send(connection, {413, "application/json", R"({"message":"Body too large"})", {}});
  Request request;
  request.method = method;
  request.path = url;
  request.body = std::move(pending->body);
  request.peer = peerOf(connection);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &request.query);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &request.headers);
  MHD_get_connection_values(connection, MHD_COOKIE_KIND, collect, &request.cookies);
  Response response;
  // An exception must not unwind into the C library. Only types derived from std::exception are
  // caught; a handler has to turn others, such as Refusal, into a Response itself.
  try {
    response = server->handler()(request);
  } catch (const std::exception&) {
    response = {500, "application/json", R"({"message":"Internal error"})", {}};
  }
  return send(connection, response);
}

// Formats the library's message into one string, cut at 511 characters, and strips the line ends
// before passing it to errorLog.
void onLibraryError(void* context, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, arguments);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<HttpServer*>(context)->errorLog()(line);
}

// Takes back the PendingRequest that onRequest released, whether the request was answered or
// broken off. A null state is fine, as deleting null does nothing.
void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  std::unique_ptr<PendingRequest> owned(static_cast<PendingRequest*>(*state));
  *state = nullptr;
}

}  // namespace

// The name must already be in lower case. A missing header and an empty one look the same to the
// caller.
std::string Request::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string Request::queryValue(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

// The members are set before the daemon starts, because requests can arrive before the constructor
// returns. If the start fails, the socket is closed here, since the destructor does not run for an
// object whose constructor threw. A thread count of 0 is raised to 1.
HttpServer::HttpServer(int listeningSocket, Handler handler, unsigned threads, std::optional<TlsFiles> tls,
                       std::function<void(const std::string&)> errorLog)
    : handler_(std::move(handler)), errorLog_(std::move(errorLog)), tls_(std::move(tls)) {
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (tls_) flags |= MHD_USE_TLS;
  // The logger must come first, or MHD reports the options before it on its own stderr logger.
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&onLibraryError), this},
      {MHD_OPTION_LISTEN_SOCKET, listeningSocket, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(std::max(1u, threads)), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, 30, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, 4096, nullptr},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, nullptr},
  };
  // The pointers are taken from the member tls_, not from the moved-from parameter, and stay valid
  // until stop has ended the daemon.
  if (tls_) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls_->certificatePem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls_->keyPem.c_str())});
  }
  // Ends the option array; the MHD_OPTION_END in the call below ends the argument list itself.
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, this, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (!daemon_) {
    ::close(listeningSocket);
    throw std::runtime_error(tls_ ? "Cannot start the HTTPS server (check --cert and --key)"
                                  : "Cannot start the HTTP server");
  }
}

// Stops the threads before the members they use are destroyed.
HttpServer::~HttpServer() { stop(); }

// Can be called again, as after an explicit stop the destructor finds daemon_ null and returns.
void HttpServer::stop() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

// Tries the resolved addresses in order and returns the first that both binds and listens; the
// caller then owns the descriptor. An empty host is passed as null, which with AI_PASSIVE means
// the wildcard address.
std::pair<int, unsigned> bindListener(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error("Cannot resolve " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      sockaddr_storage bound{};
      socklen_t length = sizeof(bound);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
      // Reads the port back from the socket, because for port 0 the kernel has chosen it. It is
      // stored in network byte order, hence ntohs.
      unsigned actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      return {fd, actual};
    }
    // Saved before close, which may overwrite errno.
    lastError = std::strerror(errno);
    ::close(fd);
  }
  throw std::runtime_error("Cannot listen on " + host + ":" + service + ": " + lastError);
}

}  // namespace qvn::service
