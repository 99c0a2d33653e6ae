#pragma once
// The HTTP side on libmicrohttpd: a pool of its internal threads accepts and parses, and every
// complete request (body included) goes to one handler, called on the pool thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bases/util/UniqueFd.hpp"

struct MHD_Daemon;
struct MHD_Connection;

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

// A body sent from storage instead of memory: from a descriptor (sent with sendfile), else through
// read. length bytes from offset; a HEAD answer carries the length and no bytes.
struct StreamedBody {
  util::UniqueFd fd;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::function<std::size_t(std::int64_t position, char* buffer, std::size_t size)> read;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<StreamedBody> stream = nullptr;  // replaces body when set
  bool cacheable = false;                          // without it the answer says Cache-Control: no-store
};

using Handler = std::function<Response(const Request&)>;

// Thrown by a BodyReceiver to answer at once; the rest of the body is read and dropped.
struct BodyRefusal {
  Response response;
};

// Takes one request's body as it arrives instead of having it collected in memory. Made for a
// request by the StreamRoute from its line and headers, before any byte of the body is read.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // True to have a multipart/form-data body parsed into fields and file parts.
  virtual bool wantsForm() const { return false; }
  virtual void raw(std::string_view) {}
  // A complete form field, in the order of the body.
  virtual void field(const std::string&, const std::string&) {}
  // Part of a file part's content, in order.
  virtual void fileData(const std::string& name, std::string_view bytes) = 0;
  // The answer once the whole body has arrived.
  virtual Response finish() = 0;
  // Seconds to stop reading the body before going on (a stalled connection, for tests); 0 for none.
  virtual int stallSeconds() { return 0; }
};

// Returns a receiver for requests whose body it wants streamed, else nullptr (the body is then
// collected, up to MAX_BODY, and goes to the Handler). A Response thrown as BodyRefusal is the
// answer; see HttpServer for when it is sent.
using StreamRoute = std::function<std::unique_ptr<BodyReceiver>(const Request&)>;

struct TlsFiles {
  std::string certificatePem;
  std::string keyPem;
};

class HttpServer {
 public:
  static constexpr std::size_t MAX_BODY = 4 << 20;  // a commit lists every chunk's reply and tag

  // Serves on an already bound and listening socket, which it takes over.
  // errorLog receives libmicrohttpd's own complaints (TLS handshakes, broken connections).
  // A StreamRoute's refusal is sent once the body is read and dropped when it declares at most
  // drainLimit bytes: a client still sending would otherwise meet a closed connection instead of
  // the answer. A larger or chunked body, or one whose client waits for "100 Continue", is
  // answered at once and the connection closed.
  HttpServer(int listeningSocket, Handler handler, unsigned threads, std::optional<TlsFiles> tls,
             std::function<void(const std::string&)> errorLog, StreamRoute streamRoute = nullptr,
             std::uint64_t drainLimit = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Refuses new connections and waits for the requests in flight.
  void stop();

  const Handler& handler() const { return handler_; }
  const StreamRoute& streamRoute() const { return streamRoute_; }
  std::uint64_t drainLimit() const { return drainLimit_; }
  const std::function<void(const std::string&)>& errorLog() const { return errorLog_; }

  // Stops reading from the connection for a while (MHD suspends it); a timer thread resumes it.
  void suspendFor(MHD_Connection* connection, std::chrono::seconds wait);

 private:
  void resumeLoop(std::stop_token stop);
  void resumeAll();

  Handler handler_;
  StreamRoute streamRoute_;
  std::uint64_t drainLimit_;
  std::function<void(const std::string&)> errorLog_;
  std::mutex suspendedMutex_;
  std::condition_variable_any suspendedChanged_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, MHD_Connection*>> suspended_;
  std::jthread resumer_;
  std::optional<TlsFiles> tls_;  // MHD reads the PEM texts for its whole life
  MHD_Daemon* daemon_ = nullptr;
};

// Binds HOST:PORT (port 0 picks one) and listens; returns the socket and the bound port.
std::pair<int, unsigned> bindListener(const std::string& host, unsigned port);

}  // namespace qvn::service
