/*
 * Runs TLS over a TcpStream without letting OpenSSL touch the socket: a custom BIO pair reads
 * ciphertext from held_ and fresh_ and writes records into out_. Incoming bytes go through
 * onTcpData to the handshake or to pump, which decrypts them for the reader. Outgoing data is
 * encrypted into out_, which flush passes to the socket, at once or from a zero-delay timer. A new
 * stream needs handshake first; one built from a Detached state is already past it.
 * openTlsConnection combines connecting, handshake and a time limit.
 */
#include "bases/tunnel/TlsStream.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "bases/kernel/Settings.hpp"
#include "bases/tunnel/TunnelErrors.hpp"

namespace qvn::tunnel {

// Empties the thread's OpenSSL error queue, oldest entry first, so that an old error is not blamed
// for a later failure.
std::string opensslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

std::shared_ptr<TlsContext> TlsContext::client() {
  auto ctx = std::make_shared<TlsContext>();
  ctx->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx->ctx_) throw TunnelTlsError("Cannot create TLS context: " + opensslErrors());
  SSL_CTX_set_min_proto_version(ctx->raw(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx->raw(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx->raw());
  if (const auto bundle = kernel::sslCertFileSetting(); bundle && !bundle->empty()) {
    SSL_CTX_load_verify_locations(ctx->raw(), bundle->c_str(), nullptr);
  }
  // Loading trust roots can leave errors queued although the context is usable; left there, they
  // would turn up in a later opensslErrors text.
  ERR_clear_error();
  return ctx;
}

std::shared_ptr<TlsContext> TlsContext::server(const std::string& certFile, const std::string& keyFile,
                                               std::function<bool(const std::string&)> acceptName) {
  auto ctx = std::make_shared<TlsContext>();
  ctx->server_ = true;
  ctx->ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx->ctx_) throw TunnelTlsError("Cannot create TLS context: " + opensslErrors());
  SSL_CTX_set_min_proto_version(ctx->raw(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx->raw(), certFile.c_str()) != 1) {
    throw TunnelTlsError("Cannot load certificate " + certFile + ": " + opensslErrors());
  }
  // The extra check catches a key that does not belong to the certificate here, not at the first
  // handshake.
  if (SSL_CTX_use_PrivateKey_file(ctx->raw(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx->raw()) != 1) {
    throw TunnelTlsError("Cannot load private key " + keyFile + ": " + opensslErrors());
  }
  // AES-128-GCM costs a quarter less than AES-256-GCM per byte and every byte through the relay
  // is decrypted and encrypted once; the server's order decides.
  SSL_CTX_set_ciphersuites(ctx->raw(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_cipher_list(ctx->raw(),
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_options(ctx->raw(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  ctx->acceptName_ = std::move(acceptName);
  SSL_CTX_set_tlsext_servername_callback(ctx->raw(), &TlsContext::onServerName);
  // OpenSSL keeps this raw pointer, so the TlsContext must outlive its sessions; each TlsStream
  // holds a shared reference for that.
  SSL_CTX_set_tlsext_servername_arg(ctx->raw(), ctx.get());
  return ctx;
}

int TlsContext::onServerName(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<TlsContext*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A client that sends no name is judged as an empty string; without acceptName_ every name
  // passes.
  if (!self->acceptName_ || self->acceptName_(name ? name : "")) return SSL_TLSEXT_ERR_OK;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

BIO_METHOD* TlsStream::bufferMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qvn stream buffer");
    BIO_meth_set_read(m, &TlsStream::bioRead);
    BIO_meth_set_write(m, &TlsStream::bioWrite);
    BIO_meth_set_ctrl(m, &TlsStream::bioCtrl);
    return m;
  }();
  return method;
}

// Serves held_ before fresh_, which is the order of arrival. With 3 bytes left in held_ and 10 in
// fresh_, a request for 5 takes 3 and then 2, leaving 8 in fresh_.
int TlsStream::bioRead(BIO* bio, char* out, int length) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t want = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::size_t got = 0;
  if (self->heldPos_ < self->held_.size()) {
    got = std::min(want, self->held_.size() - self->heldPos_);
    std::memcpy(out, self->held_.data() + self->heldPos_, got);
    self->heldPos_ += got;
    if (self->heldPos_ == self->held_.size()) {
      self->held_.clear();
      self->heldPos_ = 0;
    }
  }
  if (got < want && !self->fresh_.empty()) {
    std::size_t more = std::min(want - got, self->fresh_.size());
    std::memcpy(out + got, self->fresh_.data(), more);
    self->fresh_.remove_prefix(more);
    got += more;
  }
  if (got == 0) {
    // The retry flag makes OpenSSL report SSL_ERROR_WANT_READ; without it, an empty buffer would
    // look like a broken connection.
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(got);
}

int TlsStream::bioWrite(BIO* bio, const char* in, int length) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  // Takes everything, so OpenSSL does not see a full buffer and has no partial write to retry.
  self->out_.append(in, static_cast<std::size_t>(length));
  return length;
}

long TlsStream::bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  switch (cmd) {
    // OpenSSL flushes during the handshake and treats a refusal as failure, so this answers 1
    // although the bytes leave later, through flush.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return self == nullptr ? 0 : static_cast<long>(self->held_.size() - self->heldPos_ + self->fresh_.size());
    case BIO_CTRL_WPENDING:
      return self == nullptr ? 0 : static_cast<long>(self->out_.size());
    default:
      return 0;
  }
}

// Saves what OpenSSL left in fresh_ before the view expires. The consumed front of held_ is cut
// first: 100 bytes with heldPos_ at 60, plus 20 fresh ones, become 60 bytes with heldPos_ at 0.
void TlsStream::keepUnreadCiphertext() {
  if (fresh_.empty()) return;
  if (heldPos_ > 0) {
    held_.erase(0, heldPos_);
    heldPos_ = 0;
  }
  held_.append(fresh_);
  fresh_ = {};
}

TlsStream::TlsStream(EventLoop& loop, std::shared_ptr<TlsContext> ctx, std::shared_ptr<TcpStream> tcp,
                     const std::string& serverName)
    : loop_(loop),
      ctx_(std::move(ctx)),
      tcp_(std::move(tcp)),
      ssl_(SSL_new(ctx_->raw())),
      kick_(loop),
      flushLater_(loop) {
  if (!ssl_) throw TunnelTlsError("Cannot create TLS session: " + opensslErrors());
  BIO* in = BIO_new(bufferMethod());
  BIO* out = BIO_new(bufferMethod());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    throw TunnelTlsError("Cannot create TLS buffers: " + opensslErrors());
  }
  for (BIO* bio : {in, out}) {
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
  }
  SSL_set_bio(ssl_.get(), in, out);
  // Fetch whole socket reads into the session rather than one record header at a time.
  SSL_set_read_ahead(ssl_.get(), 1);
  if (ctx_->isServer()) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
    // The SNI name and the name the certificate must match are both serverName, whatever host the
    // socket was connected to.
    SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str());
    SSL_set1_host(ssl_.get(), serverName.c_str());
  }
}

// The source is left with -1, so the descriptor is closed by one destructor at most.
TlsStream::Detached::Detached(Detached&& other) noexcept
    : ctx(std::move(other.ctx)),
      ssl(std::move(other.ssl)),
      fd(std::exchange(other.fd, -1)),
      unreadCiphertext(std::move(other.unreadCiphertext)) {}

TlsStream::Detached::~Detached() {
  if (fd >= 0) ::close(fd);
}

// Continues a session taken from another stream by detach. The descriptor passes to adopt, which
// closes it on failure, so state must no longer hold it.
TlsStream::TlsStream(EventLoop& loop, Detached state)
    : loop_(loop),
      ctx_(std::move(state.ctx)),
      tcp_(TcpStream::adopt(loop, std::exchange(state.fd, -1))),
      ssl_(std::move(state.ssl)),
      kick_(loop),
      flushLater_(loop) {
  if (!tcp_ || !ssl_) throw TunnelConnectionError("Cannot take over the connection");
  // detach left these pointers null; they must lead to this stream before the session is used
  // again.
  for (BIO* bio : {SSL_get_rbio(ssl_.get()), SSL_get_wbio(ssl_.get())}) BIO_set_data(bio, this);
  held_ = std::move(state.unreadCiphertext);
  handshaken_ = true;
}

// Output still in out_ or in the socket's queue would stay behind with this stream, so both must
// be empty before the session can move.
bool TlsStream::detachable() const {
  return handshaken_ && !closed_ && ssl_ && out_.empty() && tcp_->writeQueueSize() == 0 && !tcp_->isClosed();
}

std::optional<TlsStream::Detached> TlsStream::detach() {
  if (!detachable()) return std::nullopt;
  // The last step that can fail comes first: when release refuses, this stream is still unchanged
  // and usable.
  int fd = tcp_->release();
  if (fd < 0) return std::nullopt;
  Detached state;
  state.ctx = ctx_;
  state.fd = fd;
  // Older bytes come first, to keep the order of arrival. What OpenSSL has already pulled in
  // travels inside the session.
  state.unreadCiphertext = held_.substr(heldPos_);
  state.unreadCiphertext.append(fresh_);
  fresh_ = {};
  held_.clear();
  heldPos_ = 0;
  for (BIO* bio : {SSL_get_rbio(ssl_.get()), SSL_get_wbio(ssl_.get())}) BIO_set_data(bio, nullptr);
  state.ssl = std::move(ssl_);
  // Keeps pump and writeView away from the session just moved out, also when detach is called from
  // inside a read callback.
  closed_ = true;
  reading_ = false;
  onRead_ = nullptr;
  kick_.cancel();
  flushLater_.cancel();
  flushScheduled_ = false;
  return state;
}

TlsStream::~TlsStream() {
  // The session's buffers point into this object; free it while they still exist.
  ssl_.reset();
}

std::string TlsStream::serverName() const {
  if (!ssl_) return "";
  const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

void TlsStream::handshake(HandshakeCallback done) {
  handshakeDone_ = std::move(done);
  std::weak_ptr<TlsStream> weak = weak_from_this();
  tcp_->startRead([weak](std::string_view data, int status) {
    if (auto self = weak.lock()) self->onTcpData(data, status);
  });
  // A client produces its hello in this first step; a server finds no input yet and waits for
  // onTcpData.
  continueHandshake();
}

void TlsStream::continueHandshake() {
  if (handshaken_ || !handshakeDone_) return;
  int rc = SSL_do_handshake(ssl_.get());
  // Done whatever the result: a step that needs more input, or fails, may have left a message or
  // an alert for the peer.
  flush(nullptr);
  if (rc == 1) {
    handshaken_ = true;
    // Without a reader the socket pauses, so application data waits in the kernel until startRead.
    if (!reading_) tcp_->stopRead();
    auto done = std::move(handshakeDone_);
    handshakeDone_ = nullptr;
    done(nullptr);
    return;
  }
  int err = SSL_get_error(ssl_.get(), rc);
  if (err == SSL_ERROR_WANT_READ) {
    if (tcpEnded_) failHandshake("connection closed during TLS handshake");
    return;
  }
  std::string reason;
  // A failed certificate check explains more than the error queue, so it takes precedence. The
  // queue is then cleared by hand, which opensslErrors does itself in the other branch.
  long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    ERR_clear_error();
  } else {
    reason = "TLS handshake failed: " + opensslErrors();
  }
  failHandshake(reason);
}

// Closing the socket can deliver STREAM_CLOSED to onTcpData, which leads back here. handshakeDone_
// is cleared beforehand, so that second call does nothing and the first reason stands.
void TlsStream::failHandshake(const std::string& reason) {
  if (!handshakeDone_) return;
  auto done = std::move(handshakeDone_);
  handshakeDone_ = nullptr;
  closed_ = true;
  tcp_->close(nullptr);
  done(std::make_exception_ptr(TunnelTlsError(reason)));
}

void TlsStream::onTcpData(std::string_view data, int status) {
  if (status != 0) {
    tcpEnded_ = true;
    tcpStatus_ = status;
    if (!handshaken_) {
      failHandshake(status == STREAM_EOF ? "connection closed during TLS handshake" : streamError(status));
      return;
    }
    // Data received before the end may still be unread; pump delivers it ahead of the status.
    pump();
    return;
  }
  auto self = shared_from_this();
  // Borrowed, not copied: what OpenSSL consumes now comes straight from the socket's buffer, and
  // just a remainder is copied to held_.
  fresh_ = data;
  if (!handshaken_) {
    continueHandshake();
    // Application data can arrive in the same read as the last handshake message, and no further
    // socket event would announce it.
    if (handshaken_ && reading_) pump();
  } else {
    pump();
  }
  // The socket's buffer is reused by its next read.
  keepUnreadCiphertext();
}

void TlsStream::pump() {
  // A nested run would overwrite readBuffer_ while the reader still holds a view of it.
  if (pumping_) return;
  pumping_ = true;
  auto self = shared_from_this();
  while (reading_ && !closed_) {
    // Several records go out in one delivery, up to the read size, so that a reader with a
    // large buffer writes large chunks.
    std::size_t limit = std::max<std::size_t>(readSize_, 1);
    if (readBuffer_.size() < limit) readBuffer_.resize(limit);
    std::size_t filled = 0;
    int status = 0;
    bool drained = false;
    while (filled < limit) {
      // One call returns at most one record's data. With a limit of 65536 and full records of
      // 16384 bytes, four calls fill one delivery.
      int n = SSL_read(ssl_.get(), readBuffer_.data() + filled, static_cast<int>(limit - filled));
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_.get(), n);
      // No more data for now, so the outer loop ends after this delivery. A full buffer leaves
      // drained false and goes round again, as the session may hold more.
      drained = true;
      if (err == SSL_ERROR_WANT_READ) {
        // The peer left without close_notify; for us that is the end of the stream.
        if (tcpEnded_) status = tcpStatus_ == STREAM_CLOSED ? STREAM_CLOSED : STREAM_EOF;
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        status = STREAM_EOF;
      } else {
        ERR_clear_error();
        status = UV_EPROTO;
      }
      break;
    }
    if (filled > 0) {
      auto cb = onRead_;
      cb(std::string_view(readBuffer_.data(), filled), 0);
    }
    if (status != 0) {
      // The reader may have stopped or closed during the delivery. After a stop, the next
      // startRead makes pump ask the session again.
      if (reading_ && !closed_) deliverStatus(status);
      break;
    }
    if (drained) break;
  }
  pumping_ = false;
  // SSL_read can leave records of its own in out_, such as an alert, which must be sent even if
  // nobody writes.
  if (!closed_) flush(nullptr);
}

void TlsStream::deliverStatus(int status) {
  reading_ = false;
  if (!tcpEnded_) tcp_->stopRead();
  if (!onRead_) return;
  auto cb = std::move(onRead_);
  onRead_ = nullptr;
  cb({}, status);
}

void TlsStream::startRead(ReadCallback onRead) {
  if (closed_) {
    if (onRead) onRead({}, STREAM_CLOSED);
    return;
  }
  onRead_ = std::move(onRead);
  reading_ = true;
  if (!tcpEnded_) {
    std::weak_ptr<TlsStream> weak = weak_from_this();
    tcp_->startRead([weak](std::string_view data, int status) {
      if (auto self = weak.lock()) self->onTcpData(data, status);
    });
  }
  // Plaintext may already sit decrypted inside the session; hand it over from a fresh stack.
  std::weak_ptr<TlsStream> weak = weak_from_this();
  kick_.start(std::chrono::milliseconds(0), [weak] {
    if (auto self = weak.lock()) self->pump();
  });
}

void TlsStream::stopRead() {
  reading_ = false;
  // During the handshake the socket keeps reading without a reader, or the peer's messages would
  // not arrive.
  if (!tcpEnded_ && handshaken_) tcp_->stopRead();
}

void TlsStream::write(std::string data, WriteCallback done) { writeView(data, std::move(done)); }

void TlsStream::writeView(std::string_view data, WriteCallback done) {
  if (closed_) {
    if (done) done(STREAM_CLOSED);
    return;
  }
  if (!data.empty()) {
    int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    if (n <= 0) {
      ERR_clear_error();
      if (done) done(UV_EPROTO);
      return;
    }
  }
  if (out_.size() >= WRITE_BUFFER_LIMIT || tcp_->writeQueueSize() > 0) {
    // Full batch, or the kernel is not keeping up: the writer waits for the socket.
    flush(std::move(done));
    return;
  }
  scheduleFlush();
  // Here done means that the bytes are encrypted and buffered, not that the socket has them; close
  // therefore sends what is left in out_ first.
  if (done) done(0);
}

void TlsStream::scheduleFlush() {
  // One pending timer covers the writes made until it fires, so small ones share a send.
  if (flushScheduled_ || out_.empty()) return;
  flushScheduled_ = true;
  std::weak_ptr<TlsStream> weak = weak_from_this();
  flushLater_.start(std::chrono::milliseconds(0), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->flushScheduled_ = false;
    if (!self->closed_) self->flush(nullptr);
  });
}

void TlsStream::flush(WriteCallback done) {
  if (out_.empty()) {
    if (done) done(0);
    return;
  }
  // done may write again before writeView returns; that output must not join bytes already sent.
  std::string pending;
  pending.swap(out_);
  // writeView copies whatever the kernel does not take, so pending can be reused as soon as it
  // returns.
  tcp_->writeView(pending, std::move(done));
  if (out_.empty()) {
    pending.clear();
    out_.swap(pending);  // keeps the buffer's capacity for the next records
  }
}

void TlsStream::close(std::function<void()> done) {
  if (!closed_) {
    closed_ = true;
    reading_ = false;
    kick_.cancel();
    flushLater_.cancel();
    flushScheduled_ = false;
    if (handshaken_) {
      // Adds our close_notify to out_, to go out with the remaining data; the peer's own is not
      // waited for.
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    if (onRead_) {
      auto cb = std::move(onRead_);
      onRead_ = nullptr;
      cb({}, STREAM_CLOSED);
    }
    if (!out_.empty() && !tcp_->isClosed()) {
      // Writes may have completed while their bytes were still buffered here: the connection
      // closes once they are with the kernel, or after the linger time when the peer reads nothing.
      auto tcp = tcp_;
      // The write callback owns the timer, so it lasts until the write ends. If it fires first,
      // closing the socket cancels the write; the callback then still runs and hands done to
      // tcp->close, which calls it once the handle is gone.
      auto linger = std::make_shared<util::Timer>(loop_);
      linger->start(CLOSE_LINGER, [tcp] { tcp->close(nullptr); });
      std::string last;
      last.swap(out_);
      tcp->write(std::move(last), [tcp, linger, done = std::move(done)](int) mutable {
        linger->cancel();
        tcp->close(std::move(done));
      });
      return;
    }
  }
  tcp_->close(std::move(done));
}

namespace {

// State of one connection attempt, kept alive by the pending callbacks. finish passes on the first
// outcome and ignores later ones.
struct TlsOpener : std::enable_shared_from_this<TlsOpener> {
  EventLoop& loop;
  std::shared_ptr<TlsContext> ctx;
  std::string serverName;
  TlsConnectCallback done;
  util::Timer timer;
  std::shared_ptr<TlsStream> stream;
  bool finished = false;

  TlsOpener(EventLoop& l, std::shared_ptr<TlsContext> c, std::string name, TlsConnectCallback d)
      : loop(l), ctx(std::move(c)), serverName(std::move(name)), done(std::move(d)), timer(l) {}

  void finish(std::shared_ptr<TlsStream> result, std::exception_ptr error) {
    if (finished) return;
    finished = true;
    timer.cancel();
    auto cb = std::move(done);
    cb(std::move(result), error);
  }
};

}  // namespace

void openTlsConnection(EventLoop& loop, std::shared_ptr<TlsContext> ctx, const std::string& serverName,
                       const std::string& connectHost, int port, std::chrono::milliseconds timeout,
                       TlsConnectCallback done) {
  auto opener = std::make_shared<TlsOpener>(loop, std::move(ctx), serverName, std::move(done));
  std::weak_ptr<TlsOpener> weak = opener;
  // This limit spans connecting and handshake together; TcpStream::connect applies the same limit
  // to its own part.
  opener->timer.start(timeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->stream) self->stream->close(nullptr);
    self->finish(nullptr, std::make_exception_ptr(TunnelTimeoutError("connection timed out")));
  });
  TcpStream::connect(
      loop, connectHost, port, timeout, [opener](std::shared_ptr<TcpStream> tcp, std::string error, bool timedOut) {
        // The attempt may already have been reported as timed out; a socket that arrives
        // afterwards has no taker.
        if (opener->finished) {
          if (tcp) tcp->close(nullptr);
          return;
        }
        if (!tcp) {
          if (timedOut) {
            opener->finish(nullptr, std::make_exception_ptr(TunnelTimeoutError("connection timed out")));
          } else {
            opener->finish(nullptr, std::make_exception_ptr(TunnelConnectionError(error)));
          }
          return;
        }
        // The constructor can throw, and an exception must not travel through the libuv C code
        // that called this.
        try {
          opener->stream = std::make_shared<TlsStream>(opener->loop, opener->ctx, tcp, opener->serverName);
        } catch (...) {
          tcp->close(nullptr);
          opener->finish(nullptr, std::current_exception());
          return;
        }
        // The opener and its stream now hold each other; the cycle ends when the stream moves the
        // callback out to call it.
        opener->stream->handshake([opener](std::exception_ptr hsError) {
          if (hsError) {
            opener->finish(nullptr, hsError);
            return;
          }
          if (opener->finished) return;
          opener->finish(opener->stream, nullptr);
        });
      });
}

}  // namespace qvn::tunnel
