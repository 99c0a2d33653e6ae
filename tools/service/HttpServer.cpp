/*
 * Runs libmicrohttpd and turns its callbacks into Request and Response values. MHD calls onRequest
 * repeatedly for one request: first without state, when beginRequest creates a PendingRequest,
 * then with pieces of the body, and last with no bytes, when the answer is sent; onCompleted frees
 * the state. A body either goes piece by piece to a BodyReceiver, directly or through MHD's form
 * parser, or is collected for the Handler. A stored refusal makes the rest of a streamed body be
 * dropped. Stalled connections are suspended and listed under suspendedMutex_ for the resumer
 * thread.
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
#include <nlohmann/json.hpp>

#include "bases/util/AsciiText.hpp"
#include "tools/service/NumberText.hpp"

namespace qvn::service {

namespace {

struct PostProcessorDeleter {
  void operator()(MHD_PostProcessor* post) const { MHD_destroy_post_processor(post); }
};

Response failure(int status, const std::string& message) {
  return {status, "application/json", nlohmann::json{{"success", false}, {"message", message}}.dump(), {}};
}

// What one request keeps between calls of onRequest. Plain requests use body and tooLarge,
// streamed ones the rest. A refusal without a receiver means the body is only read and dropped.
struct PendingRequest {
  std::string body;
  bool tooLarge = false;
  // A streamed body: its receiver, the form parser when it wants one, and a refusal to answer with.
  std::unique_ptr<BodyReceiver> receiver;
  std::unique_ptr<MHD_PostProcessor, PostProcessorDeleter> post;
  std::optional<Response> refusal;
  bool stallChecked = false;
  bool fieldOpen = false;
  std::string fieldName;
  std::string fieldValue;

  // Hands over the field gathered so far, if one is open. The parser signals no end of a field, so
  // this runs when the next field or a file part starts, and once more before finish(). fieldOpen
  // is cleared first, so a field the receiver refuses is not handed over again.
  void flushField() {
    if (!fieldOpen) return;
    fieldOpen = false;
    receiver->field(fieldName, fieldValue);
    fieldName.clear();
    fieldValue.clear();
  }

  // Runs a receiver call; its refusal or failure becomes the answer and the rest is dropped.
  template <typename F>
  bool guard(F&& call) {
    // Nothing may be thrown through MHD's C frames, so callers learn of a failure only by the
    // false returned and the refusal stored.
    try {
      call();
      return true;
    } catch (const BodyRefusal& refused) {
      refusal = refused.response;
    } catch (const std::exception& e) {
      refusal = failure(500, std::string("Cannot store the body: ") + e.what());
    }
    return false;
  }
};

// Called by the form parser for each piece of a form part. A file piece closes the open field
// first, so the receiver has the fields that precede the file before its bytes. MHD_NO stops the
// parser once the receiver has refused.
MHD_Result postIterator(void* context, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
                        const char* data, uint64_t offset, size_t size) {
  auto* pending = static_cast<PendingRequest*>(context);
  std::string name = key ? key : "";
  bool ok = pending->guard([&] {
    if (filename) {
      pending->flushField();
      pending->receiver->fileData(name, std::string_view(data ? data : "", size));
      return;
    }
    // A long value comes in pieces: those at offset 0 and 1000 under one name are joined, while a
    // second field of the same name starts at 0 again and so flushes the first.
    if (offset == 0 || name != pending->fieldName) pending->flushField();
    pending->fieldOpen = true;
    pending->fieldName = name;
    pending->fieldValue.append(data ? data : "", size);
  });
  return ok ? MHD_YES : MHD_NO;
}

// Fills MHD's buffer from the body's read function. position counts from the start of the answer,
// not of the stored item, hence the added offset. With length 1000 and position 900 at most 100
// bytes are asked for, however large the buffer.
ssize_t readStream(void* context, uint64_t position, char* buffer, size_t size) {
  auto& body = **static_cast<std::shared_ptr<StreamedBody>*>(context);
  auto left = static_cast<std::uint64_t>(body.length) - position;
  if (left == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  try {
    std::size_t n = body.read(body.offset + static_cast<std::int64_t>(position), buffer,
                              static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
    // Running dry before length bytes is an error, not an end: the client was promised the full
    // length and must see the transfer break.
    return n == 0 ? MHD_CONTENT_READER_END_WITH_ERROR : static_cast<ssize_t>(n);
  } catch (const std::exception&) {
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

void freeStream(void* context) { delete static_cast<std::shared_ptr<StreamedBody>*>(context); }

// emplace keeps the first value of a repeated name: "a=1&a=2" yields "1". A name without a value
// is stored as empty text.
MHD_Result collect(void* target, MHD_ValueKind, const char* key, const char* value) {
  auto* map = static_cast<std::map<std::string, std::string>*>(target);
  if (key) map->emplace(key, value ? value : "");
  return MHD_YES;
}

// Header names are case-insensitive in HTTP; storing them in lower case lets Request::header find
// them by one spelling. Of repeated headers the first stays.
MHD_Result collectHeader(void* target, MHD_ValueKind, const char* key, const char* value) {
  auto* map = static_cast<std::map<std::string, std::string>*>(target);
  if (key) map->emplace(util::asciiLower(key), value ? value : "");
  return MHD_YES;
}

// The client's numeric address without its port, or empty text when MHD does not know it or the
// family is neither IPv4 nor IPv6.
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

// Builds MHD's response object, or returns null when MHD cannot. A body in memory is copied,
// because the Response may be destroyed before MHD has sent it. A stream goes out from its
// descriptor when it has one, else through readStream.
MHD_Response* makeResponse(const Response& response) {
  if (!response.stream)
    return MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                           MHD_RESPMEM_MUST_COPY);
  StreamedBody& body = *response.stream;
  auto length = static_cast<std::uint64_t>(body.length);
  if (body.fd) {
    // MHD closes the descriptor it is given, and only when the answer is done.
    MHD_Response* out = MHD_create_response_from_fd_at_offset64(length, body.fd.get(), body.offset);
    if (out) body.fd.release();
    return out;
  }
  // The shared_ptr copy on the heap keeps the StreamedBody alive while MHD reads from it, after
  // the Response itself is gone. MHD gives it back through freeStream; if no response was created,
  // it is freed here.
  auto* held = std::make_unique<std::shared_ptr<StreamedBody>>(response.stream).release();
  MHD_Response* out = MHD_create_response_from_callback(length, 256 * 1024, &readStream, held, &freeStream);
  if (!out) freeStream(held);
  return out;
}

MHD_Result send(MHD_Connection* connection, const Response& response) {
  MHD_Response* out = makeResponse(response);
  if (!out) return MHD_NO;
  MHD_add_response_header(out, "Content-Type", response.contentType.c_str());
  if (!response.cacheable) MHD_add_response_header(out, "Cache-Control", "no-store");
  for (const auto& [name, value] : response.headers) MHD_add_response_header(out, name.c_str(), value.c_str());
  MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(response.status), out);
  // Drops only this function's reference; a queued response is kept by MHD until it has been sent.
  MHD_destroy_response(out);
  return result;
}

// Copies what MHD knows of the request before its body; body stays empty, so a StreamRoute cannot
// look at it.
Request describe(MHD_Connection* connection, const char* url, const char* method) {
  Request request;
  request.method = method;
  request.path = url;
  request.peer = peerOf(connection);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &request.query);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &request.headers);
  MHD_get_connection_values(connection, MHD_COOKIE_KIND, collect, &request.cookies);
  return request;
}

// Whether a refusal made before the body can wait for the body to be read and dropped.
bool drainsBefore(const Request& request, std::uint64_t limit) {
  // A chunked body does not tell its size in advance, so it cannot be held against the limit.
  if (!request.header("transfer-encoding").empty()) return false;
  if (util::asciiLower(request.header("expect")) == "100-continue") return false;  // the body comes only if asked for
  std::string length = request.header("content-length");
  // Neither chunked nor with a length: there is no body to wait for.
  if (length.empty()) return true;
  // The limit itself still counts as small enough: with a limit of 1000, a length of 1000 is
  // drained and 1001 is not. A length that does not parse is not drained either.
  auto declared = decimalNumber<std::uint64_t>(length);
  return declared && *declared <= limit;
}

// First call of a request: a streamed body gets its receiver (and form parser) before any byte.
MHD_Result beginRequest(HttpServer* server, MHD_Connection* connection, const char* url, const char* method,
                        void** state) {
  auto pending = std::make_unique<PendingRequest>();
  std::optional<Response> early;
  if (server->streamRoute()) {
    Request request = describe(connection, url, method);
    try {
      pending->receiver = server->streamRoute()(request);
    } catch (const BodyRefusal& refused) {
      early = refused.response;
    } catch (const std::exception&) {
      early = failure(500, "Internal error");
    }
    if (pending->receiver && pending->receiver->wantsForm()) {
      // The parser keeps the raw pointer to pending; it stays valid because release() below hands
      // over the same heap object without moving it.
      pending->post.reset(MHD_create_post_processor(connection, 64 * 1024, &postIterator, pending.get()));
      if (!pending->post) early = failure(400, "Expected a multipart/form-data body");
    }
    // The refusal is moved into the state and the receiver dropped, so onRequest discards the body
    // and answers at its end. Otherwise early stays set and is sent at once.
    if (early && drainsBefore(request, server->drainLimit())) {
      pending->receiver.reset();
      pending->post.reset();
      pending->refusal = std::move(early);
      early.reset();
    }
  }
  *state = pending.release();  // owned by MHD until onCompleted
  return early ? send(connection, *early) : MHD_YES;
}

MHD_Result receiveStreamed(HttpServer* server, MHD_Connection* connection, PendingRequest& pending, const char* data,
                           size_t* size) {
  if (!pending.stallChecked) {
    // Set before asking, since MHD presents the same bytes again after the pause and they must not
    // stall a second time.
    pending.stallChecked = true;
    int seconds = 0;
    pending.guard([&] { seconds = pending.receiver->stallSeconds(); });
    if (seconds > 0) {
      // Nothing of this request is stored: once resumed it is read to its end and refused.
      pending.refusal = failure(503, "Simulated stall");
      server->suspendFor(connection, std::chrono::seconds(seconds));
      return MHD_YES;  // the same data comes again once resumed
    }
  }
  if (!pending.refusal) {
    if (pending.post) {
      // When the receiver refused inside the parser, MHD_post_process fails too; the check of
      // refusal keeps the receiver's own answer from being replaced by the general 400.
      if (MHD_post_process(pending.post.get(), data, *size) != MHD_YES && !pending.refusal)
        pending.refusal = failure(400, "Malformed multipart/form-data body");
    } else {
      pending.guard([&] { pending.receiver->raw(std::string_view(data, *size)); });
    }
  }
  *size = 0;
  return MHD_YES;
}

MHD_Result onRequest(void* context, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadSize, void** state) {
  auto* server = static_cast<HttpServer*>(context);
  // The first call carries only the request line and headers. State is set from here on, which is
  // how later calls are told apart.
  if (!*state) return beginRequest(server, connection, url, method, state);
  auto* pending = static_cast<PendingRequest*>(*state);
  if (pending->receiver || pending->refusal) {
    if (*uploadSize != 0) {
      if (pending->receiver) return receiveStreamed(server, connection, *pending, uploadData, uploadSize);
      *uploadSize = 0;  // refused before its body: read and dropped
      return MHD_YES;
    }
    // No bytes left means that the body is complete. The last form field is still open then and
    // must reach the receiver before finish(). If either call refuses, guard has stored the answer
    // sent below.
    if (!pending->refusal) {
      Response answer;
      if (pending->guard([&] {
            pending->flushField();
            answer = pending->receiver->finish();
          }))
        return send(connection, answer);
    }
    return send(connection, *pending->refusal);
  }
  if (*uploadSize != 0) {
    // An oversized piece is not kept, but reading goes on and the 413 waits for the end of the
    // body, so that a client still sending gets to see it. A body of exactly MAX_BODY bytes is
    // accepted.
    if (pending->body.size() + *uploadSize > HttpServer::MAX_BODY)
      pending->tooLarge = true;
    else
      pending->body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  if (pending->tooLarge) return send(connection, {413, "application/json", R"({"message":"Body too large"})", {}});
  Request request = describe(connection, url, method);
  request.body = std::move(pending->body);
  Response response;
  try {
    response = server->handler()(request);
  } catch (const std::exception&) {
    response = {500, "application/json", R"({"message":"Internal error"})", {}};
  }
  return send(connection, response);
}

// Gives a message of MHD to errorLog as one line: cut to 511 characters, without its trailing line
// ends.
void onLibraryError(void* context, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, arguments);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<HttpServer*>(context)->errorLog()(line);
}

// MHD calls this when a request ends, whether answered or broken off, so it is the one place that
// frees the PendingRequest.
void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  std::unique_ptr<PendingRequest> owned(static_cast<PendingRequest*>(*state));
  *state = nullptr;
}

}  // namespace

// Absent and empty headers look the same to the caller.
std::string Request::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string Request::queryValue(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

HttpServer::HttpServer(int listeningSocket, Handler handler, unsigned threads, std::optional<TlsFiles> tls,
                       std::function<void(const std::string&)> errorLog, StreamRoute streamRoute,
                       std::uint64_t drainLimit)
    : handler_(std::move(handler)),
      streamRoute_(std::move(streamRoute)),
      drainLimit_(drainLimit),
      errorLog_(std::move(errorLog)),
      tls_(std::move(tls)) {
  // suspendFor depends on MHD_ALLOW_SUSPEND_RESUME; MHD does not allow suspending without it.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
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
  if (tls_) {
    // MHD gets pointers into tls_, not copies, so these strings must stay unchanged while the
    // daemon runs.
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls_->certificatePem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls_->keyPem.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, this, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (!daemon_) {
    ::close(listeningSocket);
    throw std::runtime_error(tls_ ? "Cannot start the HTTPS server (check --cert and --key)"
                                  : "Cannot start the HTTP server");
  }
}

HttpServer::~HttpServer() { stop(); }

// The resumer is joined first, so that it cannot resume a connection while the daemon is being
// stopped. A null daemon_ makes a second call, such as the destructor's after an explicit stop, do
// nothing.
void HttpServer::stop() {
  if (!daemon_) return;
  if (resumer_.joinable()) {
    resumer_.request_stop();
    resumer_.join();
  }
  resumeAll();  // MHD cannot stop with connections suspended
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

// The connection is suspended before it is listed, so the resumer never finds one that is still
// running. The resumer thread starts with the first stall; without stalls there is none.
void HttpServer::suspendFor(MHD_Connection* connection, std::chrono::seconds wait) {
  MHD_suspend_connection(connection);
  std::lock_guard lock(suspendedMutex_);
  suspended_.emplace_back(std::chrono::steady_clock::now() + wait, connection);
  if (!resumer_.joinable()) resumer_ = std::jthread([this](std::stop_token stop) { resumeLoop(stop); });
  suspendedChanged_.notify_all();
}

void HttpServer::resumeLoop(std::stop_token stop) {
  std::unique_lock lock(suspendedMutex_);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    // The hour is only an upper bound for the wait. Entries that are due are resumed and erased,
    // and the others pull next down to the earliest deadline among them.
    auto next = now + std::chrono::hours(1);
    for (auto it = suspended_.begin(); it != suspended_.end();) {
      if (it->first <= now) {
        MHD_resume_connection(it->second);
        it = suspended_.erase(it);
      } else {
        next = std::min(next, it->first);
        ++it;
      }
    }
    suspendedChanged_.wait_until(lock, stop, next, [] { return false; });
  }
}

void HttpServer::resumeAll() {
  std::lock_guard lock(suspendedMutex_);
  for (auto& [when, connection] : suspended_) MHD_resume_connection(connection);
  suspended_.clear();
}

// Tries the resolved addresses in order and returns the first that can be bound and listened on.
// The caller owns the returned socket.
std::pair<int, unsigned> bindListener(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // With a null host, AI_PASSIVE yields the wildcard addresses, so an empty host listens on all
  // interfaces.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error("Cannot resolve " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Lets a restarted service bind its port while old connections are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      // The socket is asked for its port because port 0 leaves the choice to the system.
      sockaddr_storage bound{};
      socklen_t length = sizeof(bound);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
      unsigned actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      return {fd, actual};
    }
    // Taken before close, which may change errno.
    lastError = std::strerror(errno);
    ::close(fd);
  }
  throw std::runtime_error("Cannot listen on " + host + ":" + service + ": " + lastError);
}

}  // namespace qvn::service
