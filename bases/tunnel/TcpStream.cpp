/*
 * Implements a TCP byte stream on a libuv handle: connecting, accepting or adopting a socket,
 * reading through one replaceable callback, writing, and closing or handing the socket on. Writes
 * first offer the bytes to the kernel and queue just the remainder. Reads land in a buffer the
 * stream reuses, so a delivered view must not be kept after the callback. closing_ is set when
 * close begins and closed_ once the handle is gone. loopAlive_ guards use of the handle, because a
 * loop being torn down closes its handles itself.
 */
#include "bases/tunnel/TcpStream.hpp"

#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace qvn::tunnel {

std::string streamError(int status) {
  if (status == ByteStream::STREAM_EOF) return "end of stream";
  if (status == ByteStream::STREAM_CLOSED) return "connection closed";
  return uv_strerror(status);
}

namespace {

// One queued write. libuv needs the request and its bytes to stay in place until the callback, and
// the weak owner lets that callback skip done when the stream no longer exists.
struct WriteRequest {
  uv_write_t req{};
  std::string data;
  ByteStream::WriteCallback done;
  std::weak_ptr<TcpStream> owner;
};

}  // namespace

// One connection attempt: name resolution, then connect, bounded by a timer.
struct TcpStream::Connector : std::enable_shared_from_this<Connector> {
  EventLoop& loop;
  int port;
  ConnectCallback done;
  std::shared_ptr<TcpStream> stream;
  util::Timer timer;
  uv_getaddrinfo_t resolve{};
  uv_connect_t connectReq{};
  // Self-references held while libuv has the matching request, so that the memory it calls back
  // into outlives a timeout. Each is dropped in that request's callback, or at once when the
  // request could not start.
  std::shared_ptr<Connector> keepResolve, keepConnect;
  bool finished = false;

  Connector(EventLoop& l, int p, ConnectCallback d) : loop(l), port(p), done(std::move(d)), timer(l) {}

  // Reports the first outcome and ignores later ones from the timer or a pending request. On an
  // error the half-made stream is closed, so the callback gets either a stream and an empty error,
  // or null and the error text.
  void finish(std::string error, bool timedOut) {
    if (finished) return;
    finished = true;
    timer.cancel();
    auto cb = std::move(done);
    auto result = std::move(stream);
    if (!error.empty() && result) {
      result->close(nullptr);
      result.reset();
    }
    cb(std::move(result), std::move(error), timedOut);
  }
};

void TcpStream::connect(EventLoop& loop, const std::string& host, int port, std::chrono::milliseconds timeout,
                        ConnectCallback done) {
  auto c = std::make_shared<Connector>(loop, port, std::move(done));
  // The timer is a member of the connector; a strong reference in its callback would keep the
  // connector alive through itself.
  std::weak_ptr<Connector> weak = c;
  c->timer.start(timeout, [weak] {
    if (auto self = weak.lock()) {
      // A cancelled lookup still gets its callback, which drops keepResolve and then finds
      // finished set. A connect in progress is ended by finish closing its stream.
      if (self->keepResolve) uv_cancel(reinterpret_cast<uv_req_t*>(&self->resolve));
      self->finish("connection timed out", true);
    }
  });
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  c->resolve.data = c.get();
  c->keepResolve = c;
  int rc = uv_getaddrinfo(
      loop.raw(), &c->resolve,
      [](uv_getaddrinfo_t* req, int status, addrinfo* res) {
        auto* raw = static_cast<Connector*>(req->data);
        auto self = std::move(raw->keepResolve);
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(res, uv_freeaddrinfo);
        if (self->finished) return;
        if (!*self->loop.aliveFlag()) {
          // The loop is being torn down and has already closed its handles: a new one would never be.
          self->finish("connection cancelled", false);
          return;
        }
        if (status != 0 || res == nullptr) {
          self->finish(std::string("name resolution failed: ") + uv_strerror(status), false);
          return;
        }
        self->stream = std::make_shared<TcpStream>(self->loop);
        sockaddr_storage address{};
        std::memcpy(&address, res->ai_addr, res->ai_addrlen);
        // The lookup named no service, so the port is filled in here. The IPv4 view serves IPv6
        // too, since the port sits at the same offset in both structures. Just the first address
        // found is tried.
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(self->port));
        self->connectReq.data = self.get();
        self->keepConnect = self;
        int rc2 = uv_tcp_connect(&self->connectReq, self->stream->tcp_, reinterpret_cast<sockaddr*>(&address),
                                 [](uv_connect_t* creq, int st) {
                                   auto* raw2 = static_cast<Connector*>(creq->data);
                                   auto me = std::move(raw2->keepConnect);
                                   if (me->finished) return;
                                   if (st != 0) {
                                     me->finish(uv_strerror(st), false);
                                     return;
                                   }
                                   uv_tcp_nodelay(me->stream->tcp_, 1);
                                   me->finish("", false);
                                 });
        if (rc2 != 0) {
          self->keepConnect.reset();
          self->finish(uv_strerror(rc2), false);
        }
      },
      host.c_str(), nullptr, &hints);
  // A lookup that cannot start reports its failure before connect returns, so done may run inside
  // the caller's own call.
  if (rc != 0) {
    c->keepResolve.reset();
    c->finish(std::string("name resolution failed: ") + uv_strerror(rc), false);
  }
}

std::shared_ptr<TcpStream> TcpStream::accept(EventLoop& loop, uv_stream_t* server) {
  auto stream = std::make_shared<TcpStream>(loop);
  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(stream->tcp_)) != 0) {
    stream->close(nullptr);
    return nullptr;
  }
  uv_tcp_nodelay(stream->tcp_, 1);
  return stream;
}

// Owns fd from the moment of the call: the handle takes it on success and it is closed on failure,
// so the caller must not close it in either case.
std::shared_ptr<TcpStream> TcpStream::adopt(EventLoop& loop, int fd) {
  auto stream = std::make_shared<TcpStream>(loop);
  if (uv_tcp_open(stream->tcp_, fd) != 0) {
    ::close(fd);
    stream->close(nullptr);
    return nullptr;
  }
  uv_tcp_nodelay(stream->tcp_, 1);
  return stream;
}

int TcpStream::release() {
  if (closing_ || !*loopAlive_ || writeQueueSize() > 0) return -1;
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(tcp_), &fd) != 0) return -1;
  // uv_close will close the original descriptor; the duplicate keeps the same connection open.
  int copy = ::dup(fd);
  if (copy < 0) return -1;
  onRead_ = nullptr;
  stopRead();
  // The socket lives on in the copy: what waits in it is the new owner's to read.
  released_ = true;
  close(nullptr);
  return copy;
}

TcpStream::TcpStream(EventLoop& loop)
    : loop_(loop), loopAlive_(loop.aliveFlag()), tcp_(reinterpret_cast<uv_tcp_t*>(util::allocateHandle())) {
  uv_tcp_init(loop.raw(), tcp_);
  tcp_->data = this;
}

TcpStream::~TcpStream() {
  // After close has begun, the handle belongs to the close callback, and on a dead loop to the
  // teardown. close cannot be used here because shared_from_this no longer works in a destructor.
  if (!closing_ && *loopAlive_) util::closeAndFree(reinterpret_cast<uv_handle_t*>(tcp_));
}

void TcpStream::startRead(ReadCallback onRead) {
  if (closing_ || !*loopAlive_) {
    if (onRead) onRead({}, STREAM_CLOSED);
    return;
  }
  onRead_ = std::move(onRead);
  if (reading_) return;
  int rc = uv_read_start(reinterpret_cast<uv_stream_t*>(tcp_), &TcpStream::onAlloc, &TcpStream::onRead);
  if (rc != 0) {
    deliver({}, rc);
    return;
  }
  reading_ = true;
}

void TcpStream::stopRead() {
  if (reading_ && !closing_ && *loopAlive_) uv_read_stop(reinterpret_cast<uv_stream_t*>(tcp_));
  reading_ = false;
}

void TcpStream::onAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* self = static_cast<TcpStream*>(handle->data);
  if (self == nullptr) {
    *buf = uv_buf_init(nullptr, 0);
    return;
  }
  self->readBuffer_.resize(self->readSize_);
  *buf = uv_buf_init(self->readBuffer_.data(), static_cast<unsigned>(self->readBuffer_.size()));
}

void TcpStream::onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* raw = static_cast<TcpStream*>(stream->data);
  // libuv reports zero for nothing to read at the moment, not for the end of the stream.
  if (raw == nullptr || nread == 0) return;
  auto self = raw->shared_from_this();
  if (nread < 0) {
    self->stopRead();
    self->deliver({}, static_cast<int>(nread));
    return;
  }
  self->deliver(std::string_view(buf->base, static_cast<size_t>(nread)), 0);
}

void TcpStream::deliver(std::string_view data, int status) {
  if (!onRead_) return;
  if (status != 0) {
    // A non-zero status is final. The callback is taken out first, so the reader hears it once and
    // can install a new one from inside the call.
    auto cb = std::move(onRead_);
    onRead_ = nullptr;
    cb(data, status);
    return;
  }
  auto cb = onRead_;  // the callback may replace or clear onRead_
  cb(data, status);
}

long TcpStream::tryWriteNow(std::string_view data, WriteCallback& done) {
  if (closing_ || !*loopAlive_) {
    if (done) done(STREAM_CLOSED);
    return -1;
  }
  // Most writes fit into the socket buffer at once; finishing them here saves a loop turn.
  if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(tcp_)) != 0) return 0;
  // Reached only with an empty queue; otherwise these bytes would overtake those queued earlier.
  uv_buf_t direct = uv_buf_init(const_cast<char*>(data.data()), static_cast<unsigned>(data.size()));
  int written = uv_try_write(reinterpret_cast<uv_stream_t*>(tcp_), &direct, 1);
  // Errors count as nothing taken as well: the data then goes through uv_write, which reports the
  // failure to done.
  return written > 0 ? written : 0;
}

void TcpStream::write(std::string data, WriteCallback done) {
  long taken = tryWriteNow(data, done);
  if (taken < 0) return;
  if (static_cast<std::size_t>(taken) == data.size()) {
    if (done) done(0);
    return;
  }
  // If the kernel took 4 of 10 bytes, those 4 are erased and the other 6 queued; done is told
  // once, for the whole write.
  data.erase(0, static_cast<std::size_t>(taken));
  queueWrite(std::move(data), std::move(done));
}

void TcpStream::writeView(std::string_view data, WriteCallback done) {
  long taken = tryWriteNow(data, done);
  if (taken < 0) return;
  // Empty data matches zero bytes taken, so done gets 0 at once even when earlier writes are still
  // queued.
  if (static_cast<std::size_t>(taken) == data.size()) {
    if (done) done(0);
    return;
  }
  queueWrite(std::string(data.substr(static_cast<std::size_t>(taken))), std::move(done));
}

void TcpStream::queueWrite(std::string data, WriteCallback done) {
  auto request = std::make_unique<WriteRequest>();
  request->data = std::move(data);
  request->done = std::move(done);
  request->owner = weak_from_this();
  request->req.data = request.get();
  uv_buf_t buf = uv_buf_init(request->data.data(), static_cast<unsigned>(request->data.size()));
  int rc = uv_write(&request->req, reinterpret_cast<uv_stream_t*>(tcp_), &buf, 1, [](uv_write_t* req, int status) {
    std::unique_ptr<WriteRequest> owned(static_cast<WriteRequest*>(req->data));
    // Closing cancels queued writes with UV_ECANCELED, and done hears of it as long as the stream
    // exists.
    if (owned->owner.expired() || !owned->done) return;
    owned->done(status);
  });
  if (rc != 0) {
    if (request->done) request->done(rc);
    return;
  }
  // libuv has the request now; the callback above takes ownership back and frees it.
  request.release();
}

std::size_t TcpStream::writeQueueSize() const {
  // A closed stream reports 0 too, so a caller that wants to know whether its data went out must
  // also check isClosed.
  return closing_ || !*loopAlive_ ? 0 : uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(tcp_));
}

void TcpStream::discardUnread() {
  // Closing a socket whose receive queue holds unread bytes (a TLS session ticket, a request the
  // reader never asked for) makes the kernel send a reset instead of a FIN and drop the bytes it
  // has not sent yet: the peer would lose the tail of what we wrote.
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<const uv_handle_t*>(tcp_), &fd) != 0 || fd < 0) return;
  char sink[16384];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

void TcpStream::close(std::function<void()> done) {
  if (closed_) {
    if (done) done();
    return;
  }
  // Several callers may close the same stream: each done waits here until the handle is gone,
  // while the steps below run for the first caller alone.
  if (done) closeWaiters_.push_back(std::move(done));
  if (closing_) return;
  closing_ = true;
  reading_ = false;
  if (!*loopAlive_ || uv_is_closing(reinterpret_cast<uv_handle_t*>(tcp_))) {
    // The loop is being torn down and has closed the handle itself.
    closed_ = true;
    onRead_ = nullptr;
    auto waiters = std::move(closeWaiters_);
    for (auto& w : waiters) w();
    return;
  }
  if (!released_) discardUnread();
  // uv_close completes on a later loop turn, so a reference on the heap travels in the handle's
  // data and keeps the stream alive until then. From here on data no longer points to the stream
  // itself.
  auto keep = std::make_unique<std::shared_ptr<TcpStream>>(shared_from_this());
  tcp_->data = keep.release();
  uv_close(reinterpret_cast<uv_handle_t*>(tcp_), [](uv_handle_t* h) {
    std::unique_ptr<std::shared_ptr<TcpStream>> keepAlive(static_cast<std::shared_ptr<TcpStream>*>(h->data));
    std::unique_ptr<uv_any_handle> box(reinterpret_cast<uv_any_handle*>(h));
    auto self = *keepAlive;
    self->tcp_ = nullptr;
    self->closed_ = true;
    auto waiters = std::move(self->closeWaiters_);
    for (auto& w : waiters) w();
  });
  // A reader waiting on this stream learns that it is gone.
  if (onRead_) {
    auto cb = std::move(onRead_);
    onRead_ = nullptr;
    cb({}, STREAM_CLOSED);
  }
}

std::string TcpStream::peerAddress() const {
  if (tcp_ == nullptr || closing_ || !*loopAlive_) return "?";
  sockaddr_storage address{};
  int len = sizeof(address);
  if (uv_tcp_getpeername(tcp_, reinterpret_cast<sockaddr*>(&address), &len) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    uv_ip4_name(in, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    uv_ip6_name(in6, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace qvn::tunnel
