#pragma once
// TLS over a libuv TCP connection, with OpenSSL working on memory BIOs.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "bases/tunnel/TcpStream.hpp"

namespace qvn::tunnel {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class TlsContext {
 public:
  // Verifies servers against the default trust store (SSL_CERT_FILE / SSL_CERT_DIR when set).
  static std::shared_ptr<TlsContext> client();
  // Presents the certificate chain; acceptName decides which SNI names get a handshake.
  static std::shared_ptr<TlsContext> server(const std::string& certFile, const std::string& keyFile,
                                            std::function<bool(const std::string&)> acceptName);
  SSL_CTX* raw() const { return ctx_.get(); }
  bool isServer() const { return server_; }

 private:
  static int onServerName(SSL* ssl, int* alert, void* arg);
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
  std::function<bool(const std::string&)> acceptName_;
  bool server_ = false;
};

class TlsStream : public ByteStream, public std::enable_shared_from_this<TlsStream> {
 public:
  using HandshakeCallback = std::function<void(std::exception_ptr error)>;

  // An established session with its socket, on its way to another loop.
  struct Detached {
    Detached() = default;
    Detached(Detached&& other) noexcept;
    Detached& operator=(Detached&&) = delete;
    ~Detached();  // closes a socket nobody took over
    std::shared_ptr<TlsContext> ctx;
    std::unique_ptr<SSL, SslDeleter> ssl;
    int fd = -1;
    std::string unreadCiphertext;
  };

  // serverName is the SNI and the name checked against the certificate (client side only).
  TlsStream(EventLoop& loop, std::shared_ptr<TlsContext> ctx, std::shared_ptr<TcpStream> tcp,
            const std::string& serverName = "");
  // Continues a detached session on this loop; call on the loop's thread.
  TlsStream(EventLoop& loop, Detached state);
  ~TlsStream() override;

  // Whether detach() can succeed now: handshake done, open, nothing waiting to be written.
  bool detachable() const;
  // Hands the session and socket over; this stream then counts as closed, and its reader is
  // not told. May be called from inside this stream's read callback.
  std::optional<Detached> detach();

  void handshake(HandshakeCallback done);
  // The SNI name the client asked for (server side).
  std::string serverName() const;

  void startRead(ReadCallback onRead) override;
  void stopRead() override;
  void write(std::string data, WriteCallback done) override;
  void writeView(std::string_view data, WriteCallback done) override;
  void close(std::function<void()> done) override;
  bool isClosed() const override { return closed_; }
  void setReadSize(std::size_t bytes) override { readSize_ = bytes; }
  std::string peerAddress() const override { return tcp_->peerAddress(); }

  // A write completes at once while fewer than WRITE_BUFFER_LIMIT bytes of ciphertext wait in
  // this process; they reach the socket together, at that size or on the next loop turn, so
  // that small writes cost one system call per batch rather than one each.
  static constexpr std::size_t WRITE_BUFFER_LIMIT = 65536;
  // Ciphertext written but not yet taken by the kernel.
  std::size_t bufferedBytes() const { return out_.size() + tcp_->writeQueueSize(); }
  // How long close() waits for buffered ciphertext to reach the kernel.
  static constexpr std::chrono::seconds CLOSE_LINGER{10};

 private:
  void onTcpData(std::string_view data, int status);
  void continueHandshake();
  void failHandshake(const std::string& reason);
  void pump();
  void flush(WriteCallback done);
  void scheduleFlush();
  void deliverStatus(int status);
  void keepUnreadCiphertext();
  static BIO_METHOD* bufferMethod();
  static int bioRead(BIO* bio, char* out, int length);
  static int bioWrite(BIO* bio, const char* in, int length);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

  EventLoop& loop_;
  std::shared_ptr<TlsContext> ctx_;
  std::shared_ptr<TcpStream> tcp_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  // The session reads ciphertext straight from the bytes the socket just delivered (fresh_)
  // and from what an earlier delivery left unread (held_), and writes ciphertext into out_,
  // which goes to the socket without another copy.
  std::string_view fresh_;
  std::string held_;
  std::size_t heldPos_ = 0;
  std::string out_;
  HandshakeCallback handshakeDone_;
  ReadCallback onRead_;
  util::Timer kick_;
  util::Timer flushLater_;
  bool flushScheduled_ = false;
  std::string readBuffer_;
  std::size_t readSize_ = 16384;
  bool handshaken_ = false;
  bool reading_ = false;
  bool tcpEnded_ = false;
  int tcpStatus_ = 0;
  bool closed_ = false;
  bool pumping_ = false;
};

using TlsConnectCallback = std::function<void(std::shared_ptr<TlsStream> stream, std::exception_ptr error)>;

// Connects to connectHost:port and completes a TLS handshake for serverName within the limit.
// A timeout fails with TunnelTimeoutError, a certificate problem with TunnelTlsError.
void openTlsConnection(EventLoop& loop, std::shared_ptr<TlsContext> ctx, const std::string& serverName,
                       const std::string& connectHost, int port, std::chrono::milliseconds timeout,
                       TlsConnectCallback done);

// The last OpenSSL error queue entries as text.
std::string opensslErrors();

}  // namespace qvn::tunnel
