// TLS streams on one loop over loopback: how much a writer may have buffered, and that
// batched writes and coalesced reads keep every byte in order.
#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "bases/tunnel/TlsStream.hpp"
#include "tests/tunnel/StandInRelay.hpp"
#include "tests/tunnel/TestSupport.hpp"

namespace qvn::test {
namespace {

// Byte i of the test stream.
char patternByte(std::size_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xff); }

std::string pattern(std::size_t offset, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = patternByte(offset + i);
  return out;
}

class TlsStreamTest : public ::testing::Test {
 public:
  const CertSet& certs = certsFor("relay.test");
  EnvGuard trust{"SSL_CERT_FILE", certs.ca};
  tunnel::EventLoop loop;
  uv_tcp_t* listener = nullptr;
  std::shared_ptr<tunnel::TlsContext> serverCtx = tunnel::TlsContext::server(certs.cert, certs.key, nullptr);
  std::shared_ptr<tunnel::TlsStream> server, client;

  void SetUp() override {
    listener = reinterpret_cast<uv_tcp_t*>(util::allocateHandle());
    uv_tcp_init(loop.raw(), listener);
    listener->data = this;
    sockaddr_in addr{};
    uv_ip4_addr("127.0.0.1", 0, &addr);
    ASSERT_EQ(uv_tcp_bind(listener, reinterpret_cast<sockaddr*>(&addr), 0), 0);
    ASSERT_EQ(uv_listen(reinterpret_cast<uv_stream_t*>(listener), 4,
                        [](uv_stream_t* s, int status) {
                          auto* self = static_cast<TlsStreamTest*>(s->data);
                          if (status != 0 || self == nullptr) return;
                          auto tcp = tunnel::TcpStream::accept(self->loop, s);
                          if (!tcp) return;
                          auto tls = std::make_shared<tunnel::TlsStream>(self->loop, self->serverCtx, tcp);
                          tls->handshake([self, tls](std::exception_ptr error) {
                            if (!error) self->server = tls;
                          });
                        }),
              0);
    sockaddr_in bound{};
    int len = sizeof(bound);
    uv_tcp_getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    std::exception_ptr failure;
    bool opened = false;
    tunnel::openTlsConnection(loop, tunnel::TlsContext::client(), "relay.test", "127.0.0.1", ntohs(bound.sin_port),
                              5000ms, [&](std::shared_ptr<tunnel::TlsStream> stream, std::exception_ptr error) {
                                client = std::move(stream);
                                failure = error;
                                opened = true;
                              });
    ASSERT_TRUE(runUntil(loop, [&] { return opened && (failure || server); }));
    ASSERT_FALSE(failure);
    ASSERT_TRUE(client);
  }

  void TearDown() override {
    bool closed = false;
    int waiting = 0;
    for (auto* stream : {client.get(), server.get()}) {
      if (stream == nullptr) continue;
      ++waiting;
      stream->close([&] { closed = --waiting == 0; });
    }
    if (waiting > 0)
      runUntil(
          loop, [&] { return closed; }, 15000ms);
    util::closeAndFree(reinterpret_cast<uv_handle_t*>(listener));
  }

  std::shared_ptr<tunnel::TlsStream>& clientStream() { return client; }

  // Reads into received until end of stream; sizes collects every delivery's length.
  void readAll(std::string& received, bool& ended, std::vector<std::size_t>* sizes = nullptr) {
    server->startRead([&received, &ended, sizes](std::string_view data, int status) {
      if (status != 0) {
        ended = true;
        return;
      }
      received.append(data);
      if (sizes) sizes->push_back(data.size());
    });
  }
};

// A write may complete while its bytes wait here, but never once a full batch plus the write
// that filled it is waiting, nor while the kernel still holds back earlier bytes: otherwise a
// stalled peer would let this grow without end.
void writeAgainstStalledPeer(TlsStreamTest& t, tunnel::EventLoop& loop, bool oneChunkPerLoopTurn) {
  constexpr std::size_t CHUNK = 8192;
  const std::size_t bound = tunnel::TlsStream::WRITE_BUFFER_LIMIT + CHUNK + 1024;
  auto& client = t.clientStream();
  std::size_t sent = 0, mostBuffered = 0;
  bool waiting = false, stop = false, inCall = false;
  util::Timer nextTurn(loop);
  std::function<void()> writeNext = [&] {
    while (!stop && !waiting) {
      waiting = true;
      inCall = true;
      std::string chunk = pattern(sent, CHUNK);
      sent += CHUNK;
      client->write(std::move(chunk), [&](int status) {
        ASSERT_EQ(status, 0);
        waiting = false;
        if (inCall) return;
        if (oneChunkPerLoopTurn) {
          nextTurn.start(0ms, writeNext);
        } else {
          writeNext();
        }
      });
      inCall = false;
      mostBuffered = std::max(mostBuffered, client->bufferedBytes());
      if (mostBuffered > 8 * bound) stop = true;  // broken bound: fail below rather than fill memory
      if (oneChunkPerLoopTurn && !waiting) {
        nextTurn.start(0ms, writeNext);
        return;
      }
    }
  };
  writeNext();
  // The kernel's buffers fill up; from then on the last write stays pending.
  ASSERT_TRUE(runUntil(
      loop, [&] { return stop || (waiting && client->bufferedBytes() > 0); }, 30000ms));
  for (int i = 0; i < 50; ++i) uv_run(loop.raw(), UV_RUN_NOWAIT);
  ASSERT_LE(mostBuffered, bound);
  EXPECT_LE(client->bufferedBytes(), bound);
  std::size_t stalledAt = sent;

  std::string received;
  bool ended = false;
  t.readAll(received, ended);
  // Once the peer reads, writing goes on; a short tail then waits in the buffer when the
  // writer closes, and must still arrive before the end of the stream.
  ASSERT_TRUE(runUntil(
      loop, [&] { return sent >= stalledAt + 4 * 1048576; }, 30000ms));
  stop = true;
  nextTurn.cancel();
  ASSERT_TRUE(runUntil(loop, [&] { return !waiting && client->bufferedBytes() == 0; }));
  std::string tail = pattern(sent, 100);
  sent += tail.size();
  bool tailDone = false;
  client->write(tail, [&](int status) { tailDone = status == 0; });
  EXPECT_TRUE(tailDone);
  EXPECT_GT(client->bufferedBytes(), 0u);
  bool closed = false;
  client->close([&] { closed = true; });
  ASSERT_TRUE(runUntil(loop, [&] { return ended && closed; }));
  client.reset();
  EXPECT_LE(mostBuffered, bound);
  ASSERT_EQ(received.size(), sent);
  EXPECT_TRUE(received == pattern(0, sent)) << "bytes reordered or corrupted";
}

TEST_F(TlsStreamTest, WriterFacingAPeerThatReadsNothingBuffersBoundedAndLosesNothingOnClose) {
  writeAgainstStalledPeer(*this, loop, false);
}

TEST_F(TlsStreamTest, TricklingWriterFacingAPeerThatReadsNothingBuffersBounded) {
  writeAgainstStalledPeer(*this, loop, true);
}

TEST_F(TlsStreamTest, DeliveriesNeverExceedTheReadSizeAndKeepTheBytesInOrder) {
  constexpr std::size_t TOTAL = 1048576 + 77;
  for (std::size_t readSize : {std::size_t{1000}, std::size_t{8192}, std::size_t{65536}}) {
    SCOPED_TRACE(readSize);
    std::string received;
    bool ended = false;
    std::vector<std::size_t> sizes;
    server->setReadSize(readSize);
    readAll(received, ended, &sizes);
    // Writes of mixed sizes, many of them buffered together into one socket write.
    std::size_t sent = 0;
    for (std::size_t n : {std::size_t{1}, std::size_t{8192}, std::size_t{300}, std::size_t{70000}}) {
      client->write(pattern(sent, n), nullptr);
      sent += n;
    }
    while (sent < TOTAL) {
      std::size_t n = std::min<std::size_t>(TOTAL - sent, 8192);
      client->write(pattern(sent, n), nullptr);
      sent += n;
    }
    ASSERT_TRUE(runUntil(loop, [&] { return received.size() >= TOTAL; }));
    server->stopRead();
    EXPECT_FALSE(ended);
    for (std::size_t size : sizes) ASSERT_LE(size, readSize);
    ASSERT_EQ(received.size(), TOTAL);
    EXPECT_TRUE(received == pattern(0, TOTAL)) << "bytes reordered or corrupted";
  }
}

}  // namespace
}  // namespace qvn::test
