/*
 * Answers a single HTTP request on a stream and closes it. The exchange collects bytes until the
 * blank line that ends the head, takes method and path from the request line, asks the route for a
 * reply and writes it with its length. Each way out, be it a reply, a read error or the time
 * limit, goes through finish(), which acts once. The callbacks hold the exchange by shared
 * pointer, since nothing else owns it.
 */
#include "tools/relay/HttpEndpoint.hpp"

namespace qvn::relay {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

constexpr std::size_t MAX_HEAD = 8192;

struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(tunnel::EventLoop& loop, std::shared_ptr<tunnel::ByteStream> s, HttpRoute r,
           std::shared_ptr<spdlog::logger> l)
      : stream(std::move(s)), route(std::move(r)), log(std::move(l)), timer(loop) {}
  std::shared_ptr<tunnel::ByteStream> stream;
  HttpRoute route;
  std::shared_ptr<spdlog::logger> log;
  util::Timer timer;
  std::string head;
  bool answered = false;

  void start() {
    auto self = shared_from_this();
    // An empty response makes finish() close the stream without an answer, so a client that never
    // completes its head is dropped after ten seconds.
    timer.start(std::chrono::seconds(10), [self] { self->finish(""); });
    stream->startRead([self](std::string_view data, int status) {
      if (status != 0) return self->finish("");
      self->head.append(data);
      auto end = self->head.find("\r\n\r\n");
      if (end == std::string::npos) {
        // The limit is tested while the blank line is still missing, which bounds what an endless
        // head can take up.
        if (self->head.size() > MAX_HEAD) self->finish(httpResponse({400, "text/plain", "Bad Request\n"}));
        return;
      }
      self->stream->stopRead();
      self->respond(self->head.substr(0, self->head.find("\r\n")));
    });
  }

  void respond(const std::string& requestLine) {
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      return finish(httpResponse({400, "text/plain", "Bad Request\n"}));
    }
    std::string method = requestLine.substr(0, sp1);
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // "GET /api/tunnel/token?x=1 HTTP/1.1" gives the path "/api/tunnel/token"; without a "?"
    // find() returns npos and the whole target is kept.
    std::string path = target.substr(0, target.find('?'));
    HttpReply reply = route(method, path);
    log->info("HTTP {} {} -> {}", method, path, reply.status);
    finish(httpResponse(reply, method != "HEAD"));
  }

  void finish(std::string response) {
    // The timer and the read callback can both get here; the first one decides the outcome.
    if (answered) return;
    answered = true;
    timer.cancel();
    auto self = shared_from_this();
    if (response.empty()) {
      stream->close(nullptr);
      return;
    }
    stream->write(std::move(response), [self](int) { self->stream->close(nullptr); });
  }
};

}  // namespace

std::string httpResponse(const HttpReply& reply, bool withBody) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  out += "Content-Type: " + reply.contentType + "\r\n";
  // The length is that of the body even when the body is left out, as HTTP allows for an answer to
  // HEAD.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (withBody) out += reply.body;
  return out;
}

void serveHttpOnce(tunnel::EventLoop& loop, std::shared_ptr<tunnel::ByteStream> stream, HttpRoute route,
                   std::shared_ptr<spdlog::logger> log) {
  std::make_shared<Exchange>(loop, std::move(stream), std::move(route), std::move(log))->start();
}

}  // namespace qvn::relay
