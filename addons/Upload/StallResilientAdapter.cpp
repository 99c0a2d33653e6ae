/*
 * Sends one HTTP request through libcurl and repeats it after certain transport failures. send()
 * prepares the headers once, then its inner function makes each try with its own handle, body
 * position and response, so nothing of a failed try leaks into the next. The callbacks feed the
 * body, collect the answer, set the socket options and poll the abort check. The outer loop sorts
 * a failure by kind, compares it with the retry policy and either pauses and tries again or
 * raises. The adapter's own fields are not changed after construction.
 */
#include "addons/Upload/StallResilientAdapter.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "addons/API/HttpTransport.hpp"
#include "addons/Upload/EndpointText.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/curl/CurlHandles.hpp"

namespace qvn::addons::upload {

namespace {

// With these values alone, an idle connection to a dead peer is given up after about 30 + 3 × 10 =
// 60 seconds.
constexpr int KEEPALIVE_IDLE_SECONDS = 30;
constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;
constexpr int KEEPALIVE_PROBES = 3;
constexpr long UPLOAD_BUFFER_BYTES = 1L << 20;

auto logger() { return kernel::getLogger("UploadTransport"); }

// A refused option is only logged, since the upload can still work without it.
void setOption(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0)
    logger()->debug("Cannot set {} on an upload connection: {}", what, std::strerror(errno));
}

struct SocketContext {
  long long stallTimeoutMs;
  bool isLinux;
};

// libcurl calls this after creating a socket and before connecting it, so the options already hold
// during the connection attempt.
int onSocket(void* context, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* socket = static_cast<const SocketContext*>(context);
  StallResilientAdapter::applySocketOptions(fd, socket->stallTimeoutMs, socket->isLinux);
  return CURL_SOCKOPT_OK;
}

// The request body, piece after piece, for libcurl's read callback.
struct BodyCursor {
  const std::vector<std::string_view>* pieces = nullptr;
  std::size_t piece = 0;
  std::size_t offset = 0;
};

// Fills the buffer across piece borders. With pieces of 5 and 3 bytes and room for 6, the first
// call copies 5 + 1 bytes and the second the remaining 2; a further call returns 0, which tells
// libcurl that the body has ended.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* target) {
  auto& cursor = *static_cast<BodyCursor*>(target);
  const std::size_t room = size * count;
  std::size_t written = 0;
  while (written < room && cursor.piece < cursor.pieces->size()) {
    const std::string_view piece = (*cursor.pieces)[cursor.piece];
    const std::size_t take = std::min(room - written, piece.size() - cursor.offset);
    std::memcpy(buffer + written, piece.data() + cursor.offset, take);
    written += take;
    cursor.offset += take;
    if (cursor.offset == piece.size()) {
      ++cursor.piece;
      cursor.offset = 0;
    }
  }
  return written;
}

// Returning any other number than the bytes received would make libcurl fail the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which send() turns into
// TransferAborted.
int onProgress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& check = *static_cast<const std::function<bool()>*>(abort);
  return check && check() ? 1 : 0;
}

enum class FailureKind { Connect, Read, Other };

FailureKind kindOf(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::Connect;
    // One code covers every time-out, so the connect time decides: 0 means that no connection was
    // made. A stall in the TLS handshake comes after the TCP connection and therefore counts as
    // Read. The handle must still be alive for this query.
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0 ? FailureKind::Connect : FailureKind::Read;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return FailureKind::Read;
    default:
      // Everything else, such as a certificate error, is never retried by send().
      return FailureKind::Other;
  }
}

struct Attempt {
  CURLcode code = CURLE_OK;
  FailureKind kind = FailureKind::Other;
  std::string detail;
  HTTPResponse response;
};

}  // namespace

TransportRetryPolicy TransportRetryPolicy::forWorkaround(bool tls12Workaround) {
  // All limits are 0 here, so a request gets a single try.
  if (!tls12Workaround) return {};
  return TransportRetryPolicy{.total = 2, .connect = 1, .read = 1, .backoffFactor = 0.5};
}

// With a factor of 0.5, retry 1 starts at once and retry 2 waits 0.5 × 2 = 1 second.
std::chrono::milliseconds TransportRetryPolicy::delayBefore(int retry) const {
  if (retry <= 1) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<long long>(backoffFactor * std::pow(2.0, retry - 1) * 1000));
}

StallResilientAdapter::StallResilientAdapter(long long stallTimeoutMs, bool isLinux, bool tls12Workaround)
    : stallTimeoutMs_(stallTimeoutMs),
      isLinux_(isLinux),
      tls12Workaround_(tls12Workaround),
      policy_(TransportRetryPolicy::forWorkaround(tls12Workaround)) {}

int StallResilientAdapter::applySocketOptions(int fd, long long stallTimeoutMs, bool isLinux) {
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
#ifdef TCP_KEEPIDLE
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS, "TCP_KEEPIDLE");
#endif
#ifdef TCP_KEEPINTVL
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS, "TCP_KEEPINTVL");
#endif
#ifdef TCP_KEEPCNT
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES, "TCP_KEEPCNT");
#endif
#ifdef TCP_USER_TIMEOUT
  // Data left unacknowledged this long (zero-window probes included) aborts the connection.
  if (isLinux) setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(stallTimeoutMs), "TCP_USER_TIMEOUT");
#else
  (void)stallTimeoutMs;
  (void)isLinux;
#endif
  return 0;
}

HTTPResponse StallResilientAdapter::send(const TransportRequest& request) const {
  // Several threads may send at the same time; the first one initialises libcurl and the others
  // wait until that is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Taken before the first try, so the request's limit covers all tries and the pauses between
  // them.
  const auto started = std::chrono::steady_clock::now();
  SocketContext socketContext{stallTimeoutMs_, isLinux_};

  util::HeaderList headers = request.headers;
  // The body goes at once rather than after a 100 Continue that not every server sends.
  if (!headers.has("Expect")) headers.set("Expect", "");
  curl_slist* rawList = nullptr;
  // In libcurl's header syntax a name followed by a semicolon sends the header with no value,
  // whereas a bare "Name:" would remove it.
  for (const auto& [name, value] : headers)
    rawList = curl_slist_append(rawList, value.empty() ? (name + ";").c_str() : (name + ": " + value).c_str());
  const kernel::CurlList list(rawList);

  auto perform = [&]() {
    Attempt attempt;
    // A new handle for every try: nothing of an earlier connection is reused.
    const kernel::CurlEasy easy(curl_easy_init());
    CURL* curl = easy.get();
    if (!curl) throw RequestError("cannot start a request");
    char errorText[CURL_ERROR_SIZE] = {0};
    // Starts at the first byte for every try, so a retry sends the whole body again.
    BodyCursor cursor;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &attempt.response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, api::collectResponseHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &attempt.response.headers);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &socketContext);
    // Sets 1.2 as both the lowest and the highest version, so 1.3 is not negotiated.
    if (tls12Workaround_)
      curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2));
    if (const auto caFile = kernel::sslCertFileSetting(); caFile && !caFile->empty())
      curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
    if (request.abort) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.abort);
    }
    const std::string method = request.method;
    if (request.body || method == "POST" || method == "PUT") {
      static const std::vector<std::string_view> NO_BODY;
      // The cursor keeps a pointer, so the empty list is static. A POST or PUT without a body is
      // sent with length 0.
      cursor.pieces = request.body ? &*request.body : &NO_BODY;
      curl_off_t length = 0;
      for (const auto piece : *cursor.pieces) length += static_cast<curl_off_t>(piece.size());
      // POST mode makes libcurl read the body from the callback; for other methods the custom
      // request below changes only the verb.
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, length);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
      curl_easy_setopt(curl, CURLOPT_READDATA, &cursor);
      // Large bodies move in fewer, larger copies.
      curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_BYTES);
      if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      // Without this libcurl would wait for a response body that a HEAD answer does not carry.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (request.timeout) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(request.timeout->connect * 1000)));
      // The stall check works in whole seconds, so 7.2 becomes 8. The transfer fails when it stays
      // below 1 byte per second for that long; 0 switches the check off.
      const long read = static_cast<long>(std::ceil(request.timeout->read));
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, read > 0 ? 1L : 0L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, read);
    }
    if (request.limit) {
      const auto used =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // Only the time left is granted. With a limit of 10000 ms and 10020 ms used the result would
      // be -20, so it is raised to 1, because libcurl takes 0 as no limit.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>((*request.limit - used).count())));
    }
    attempt.code = curl_easy_perform(curl);
    attempt.detail = errorText;
    // An HTTP error status also arrives here as CURLE_OK, so it is returned to the caller and not
    // retried.
    if (attempt.code == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &attempt.response.status);
    } else {
      attempt.kind = kindOf(attempt.code, curl);
    }
    return attempt;
  };

  int retries = 0;
  int connectRetries = 0;
  int readRetries = 0;
  for (;;) {
    Attempt attempt = perform();
    if (attempt.code == CURLE_OK) return std::move(attempt.response);
    if (attempt.code == CURLE_ABORTED_BY_CALLBACK) throw TransferAborted();
    const bool timeLeft = !request.limit || std::chrono::steady_clock::now() - started < *request.limit;
    // A retry must fit both the total and the budget of its kind. Under the workaround's policy
    // one connect failure and one read failure can both be retried, but a second connect failure
    // ends the request although the total still has one left.
    bool retry = retries < policy_.total && timeLeft;
    if (attempt.kind == FailureKind::Connect)
      retry = retry && connectRetries < policy_.connect;
    else if (attempt.kind == FailureKind::Read)
      retry = retry && readRetries < policy_.read;
    else
      retry = false;
    if (!retry) api::raiseTransportError(attempt.code, endpointForText(request.url), attempt.detail.c_str());
    // Counted before the pause, because delayBefore() numbers retries from 1.
    ++retries;
    (attempt.kind == FailureKind::Connect ? connectRetries : readRetries)++;
    logger()->debug("Retrying {} {} after a transport failure ({}): {}", request.method, endpointForText(request.url),
                    retries, curl_easy_strerror(attempt.code));
    // Waits in short slices so that the abort check still ends it.
    const auto until = std::chrono::steady_clock::now() + policy_.delayBefore(retries);
    while (std::chrono::steady_clock::now() < until) {
      if (request.abort && request.abort()) throw TransferAborted();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace qvn::addons::upload
