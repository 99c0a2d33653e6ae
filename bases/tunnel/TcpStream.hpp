#pragma once
// Plain TCP connection on a libuv loop.
#include <chrono>
#include <memory>
#include <vector>

#include "bases/tunnel/ByteStream.hpp"
#include "bases/tunnel/EventLoop.hpp"

namespace qvn::tunnel {

class TcpStream : public ByteStream, public std::enable_shared_from_this<TcpStream> {
 public:
  // error is empty on success.
  using ConnectCallback = std::function<void(std::shared_ptr<TcpStream> stream, std::string error, bool timedOut)>;

  // Resolves host and connects within the time limit.
  static void connect(EventLoop& loop, const std::string& host, int port, std::chrono::milliseconds timeout,
                      ConnectCallback done);
  // Takes a connection pending on a listening handle.
  static std::shared_ptr<TcpStream> accept(EventLoop& loop, uv_stream_t* server);

  // Takes over a connected socket (from release()); nullptr when the loop refuses it.
  static std::shared_ptr<TcpStream> adopt(EventLoop& loop, int fd);

  explicit TcpStream(EventLoop& loop);
  ~TcpStream() override;

  void startRead(ReadCallback onRead) override;
  void stopRead() override;
  void write(std::string data, WriteCallback done) override;
  void writeView(std::string_view data, WriteCallback done) override;
  void close(std::function<void()> done) override;
  bool isClosed() const override { return closing_; }
  void setReadSize(std::size_t bytes) override { readSize_ = bytes; }
  std::string peerAddress() const override;
  std::size_t writeQueueSize() const;
  // Hands the socket over (a duplicate descriptor) and closes this stream without telling its
  // reader; -1 when it is closed or writes are still queued.
  int release();

 private:
  struct Connector;
  void discardUnread();
  static void onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  void deliver(std::string_view data, int status);
  // Hands as much of data to the kernel as it takes now; returns how many bytes it took, or
  // -1 when the stream is closed (done has then been told).
  long tryWriteNow(std::string_view data, WriteCallback& done);
  void queueWrite(std::string data, WriteCallback done);

  EventLoop& loop_;
  std::shared_ptr<const bool> loopAlive_;
  uv_tcp_t* tcp_;
  ReadCallback onRead_;
  std::vector<char> readBuffer_;
  std::size_t readSize_ = 65536;
  bool reading_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool released_ = false;
  std::vector<std::function<void()>> closeWaiters_;
};

}  // namespace qvn::tunnel
