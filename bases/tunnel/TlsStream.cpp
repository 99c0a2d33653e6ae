#include "bases/tunnel/TlsStream.hpp"

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "bases/tunnel/TunnelErrors.hpp"

namespace qvn {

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
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    SSL_CTX_load_verify_locations(ctx->raw(), bundle, nullptr);
  }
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
  if (SSL_CTX_use_PrivateKey_file(ctx->raw(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx->raw()) != 1) {
    throw TunnelTlsError("Cannot load private key " + keyFile + ": " + opensslErrors());
  }
  ctx->acceptName_ = std::move(acceptName);
  SSL_CTX_set_tlsext_servername_callback(ctx->raw(), &TlsContext::onServerName);
  SSL_CTX_set_tlsext_servername_arg(ctx->raw(), ctx.get());
  return ctx;
}

int TlsContext::onServerName(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<TlsContext*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!self->acceptName_ || self->acceptName_(name ? name : "")) return SSL_TLSEXT_ERR_OK;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

TlsStream::TlsStream(EventLoop& loop, std::shared_ptr<TlsContext> ctx, std::shared_ptr<TcpStream> tcp,
                     const std::string& serverName)
    : loop_(loop), ctx_(std::move(ctx)), tcp_(std::move(tcp)), ssl_(SSL_new(ctx_->raw())), kick_(loop) {
  if (!ssl_) throw TunnelTlsError("Cannot create TLS session: " + opensslErrors());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_.get(), in_, out_);
  if (ctx_->isServer()) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
    SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str());
    SSL_set1_host(ssl_.get(), serverName.c_str());
  }
}

TlsStream::~TlsStream() = default;

std::string TlsStream::serverName() const {
  const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

void TlsStream::handshake(HandshakeCallback done) {
  handshakeDone_ = std::move(done);
  std::weak_ptr<TlsStream> weak = weak_from_this();
  tcp_->startRead([weak](std::string_view data, int status) {
    if (auto self = weak.lock()) self->onTcpData(data, status);
  });
  continueHandshake();
}

void TlsStream::continueHandshake() {
  if (handshaken_ || !handshakeDone_) return;
  int rc = SSL_do_handshake(ssl_.get());
  flush(nullptr);
  if (rc == 1) {
    handshaken_ = true;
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
  long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    ERR_clear_error();
  } else {
    reason = "TLS handshake failed: " + opensslErrors();
  }
  failHandshake(reason);
}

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
    pump();
    return;
  }
  BIO_write(in_, data.data(), static_cast<int>(data.size()));
  if (!handshaken_) {
    continueHandshake();
    if (handshaken_ && reading_) pump();
    return;
  }
  pump();
}

void TlsStream::pump() {
  if (pumping_) return;
  pumping_ = true;
  auto self = shared_from_this();
  while (reading_ && !closed_) {
    readBuffer_.resize(readSize_);
    int n = SSL_read(ssl_.get(), readBuffer_.data(), static_cast<int>(readBuffer_.size()));
    if (n > 0) {
      auto cb = onRead_;
      cb(std::string_view(readBuffer_.data(), static_cast<size_t>(n)), 0);
      continue;
    }
    int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_WANT_READ) {
      if (tcpEnded_) {
        // The peer left without close_notify; for us that is the end of the stream.
        deliverStatus(tcpStatus_ == STREAM_CLOSED ? STREAM_CLOSED : STREAM_EOF);
      }
      break;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      deliverStatus(STREAM_EOF);
      break;
    }
    ERR_clear_error();
    deliverStatus(UV_EPROTO);
    break;
  }
  pumping_ = false;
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
  if (!tcpEnded_ && handshaken_) tcp_->stopRead();
}

void TlsStream::write(std::string data, WriteCallback done) {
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
  flush(std::move(done));
}

void TlsStream::flush(WriteCallback done) {
  std::string pending;
  char chunk[16384];
  int n;
  while ((n = BIO_read(out_, chunk, sizeof(chunk))) > 0) pending.append(chunk, static_cast<size_t>(n));
  if (pending.empty()) {
    if (done) done(0);
    return;
  }
  tcp_->write(std::move(pending), std::move(done));
}

void TlsStream::close(std::function<void()> done) {
  if (!closed_) {
    closed_ = true;
    reading_ = false;
    kick_.cancel();
    if (handshaken_) {
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
      std::string pending;
      char chunk[1024];
      int n;
      while ((n = BIO_read(out_, chunk, sizeof(chunk))) > 0) pending.append(chunk, static_cast<size_t>(n));
      if (!pending.empty()) tcp_->write(std::move(pending), nullptr);
    }
    if (onRead_) {
      auto cb = std::move(onRead_);
      onRead_ = nullptr;
      cb({}, STREAM_CLOSED);
    }
  }
  tcp_->close(std::move(done));
}

namespace {

struct TlsOpener : std::enable_shared_from_this<TlsOpener> {
  EventLoop& loop;
  std::shared_ptr<TlsContext> ctx;
  std::string serverName;
  TlsConnectCallback done;
  Timer timer;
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
  opener->timer.start(timeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->stream) self->stream->close(nullptr);
    self->finish(nullptr, std::make_exception_ptr(TunnelTimeoutError("connection timed out")));
  });
  TcpStream::connect(loop, connectHost, port, timeout,
                     [opener](std::shared_ptr<TcpStream> tcp, std::string error, bool timedOut) {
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
    try {
      opener->stream = std::make_shared<TlsStream>(opener->loop, opener->ctx, tcp, opener->serverName);
    } catch (...) {
      tcp->close(nullptr);
      opener->finish(nullptr, std::current_exception());
      return;
    }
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

}  // namespace qvn
