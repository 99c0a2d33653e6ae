#pragma once
// A deliberately plain HTTP client for tests: sends bytes exactly as given and reads the answer
// as it arrives, so header order and malformed input can be checked on a real loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qvn::test {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after the answer

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

class RawClient {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer (a slow reader).
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += static_cast<std::size_t>(n);
    }
  }
  void closeNow() {
    ::close(fd_);
    fd_ = -1;
  }

  // Reads one response. head=true: no body expected. maxBody stops reading early (a client that
  // gives up half-way).
  RawResponse read(bool head = false, std::size_t maxBody = SIZE_MAX, int timeoutMs = 10000) {
    RawResponse r;
    auto end = buffer_.find("\r\n\r\n");
    while (end == std::string::npos) {
      if (!fill(timeoutMs)) throw std::runtime_error("closed before the head: " + buffer_);
      end = buffer_.find("\r\n\r\n");
    }
    std::string headText = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t pos = headText.find("\r\n");
    std::string statusLine = headText.substr(0, pos);
    r.status = std::stoi(statusLine.substr(9, 3));
    r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
    while (pos != std::string::npos) {
      std::size_t next = headText.find("\r\n", pos + 2);
      std::string line = headText.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next;
    }
    if (head || r.status == 304 || r.status == 204) return r;
    if (auto cl = r.header("Content-Length")) {
      std::size_t want = std::min<std::size_t>(std::stoull(*cl), maxBody);
      while (buffer_.size() < want)
        if (!fill(timeoutMs)) break;
      r.body = buffer_.substr(0, std::min(want, buffer_.size()));
      buffer_.erase(0, r.body.size());
    } else {
      while (buffer_.size() < maxBody && fill(timeoutMs)) {
      }
      r.body = buffer_.substr(0, std::min(maxBody, buffer_.size()));
      buffer_.clear();
      r.closed = buffer_.size() < maxBody;
    }
    return r;
  }

  // Reads on to the end of the stream (or a silence of timeoutMs); the number of bytes that came.
  std::size_t readToEnd(int timeoutMs = 5000) {
    std::size_t count = buffer_.size();
    buffer_.clear();
    try {
      while (fill(timeoutMs)) {
        count += buffer_.size();
        buffer_.clear();
      }
    } catch (const std::runtime_error&) {
    }
    return count;
  }

  // True when the server closes the connection within the time.
  bool closedByServer(int timeoutMs = 5000) {
    while (fill(timeoutMs)) {
    }
    return true;
  }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("timed out reading");
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

inline RawResponse roundTrip(std::uint16_t port, const std::string& request, bool head = false) {
  RawClient c(port);
  c.send(request);
  return c.read(head);
}

inline std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace qvn::test
