#pragma once
// The stream shape shared by plain TCP and TLS connections on the loop.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qvn::tunnel {

class ByteStream {
 public:
  // status 0: data holds bytes; STREAM_EOF: the peer ended the stream; other negative: an error
  // (STREAM_CLOSED when the stream was closed locally). After a non-zero status reading has stopped.
  using ReadCallback = std::function<void(std::string_view data, int status)>;
  // Called once the bytes have been handed to the kernel (status 0) or failed; may run before
  // write() returns when the kernel takes them at once.
  using WriteCallback = std::function<void(int status)>;

  static constexpr int STREAM_EOF = -4095;    // UV_EOF
  static constexpr int STREAM_CLOSED = -125;  // UV_ECANCELED

  virtual ~ByteStream() = default;
  virtual void startRead(ReadCallback onRead) = 0;
  virtual void stopRead() = 0;
  virtual void write(std::string data, WriteCallback done) = 0;
  // Like write, but copies only the bytes the kernel does not take at once; data need not
  // outlive the call.
  virtual void writeView(std::string_view data, WriteCallback done) { write(std::string(data), std::move(done)); }
  // Closes the whole connection; done runs once it is closed. A pending read gets STREAM_CLOSED.
  virtual void close(std::function<void()> done) = 0;
  virtual bool isClosed() const = 0;
  // Most bytes delivered per read callback.
  virtual void setReadSize(std::size_t bytes) = 0;
  virtual std::string peerAddress() const = 0;
};

// Readable text of a stream status.
std::string streamError(int status);

}  // namespace qvn::tunnel
