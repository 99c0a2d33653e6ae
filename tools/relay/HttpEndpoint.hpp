#pragma once
// The relay's own HTTPS answers on the bare domain: "/" and the token endpoint.
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "bases/tunnel/ByteStream.hpp"
#include "bases/tunnel/EventLoop.hpp"

namespace qvn::relay {

struct HttpReply {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
};

// Parses the request head and returns the reply for method and path.
using HttpRoute = std::function<HttpReply(const std::string& method, const std::string& path)>;

// Serves one request on the stream, then closes it.
void serveHttpOnce(tunnel::EventLoop& loop, std::shared_ptr<tunnel::ByteStream> stream, HttpRoute route,
                   std::shared_ptr<spdlog::logger> log);

// A whole HTTP/1.1 response with Connection: close.
std::string httpResponse(const HttpReply& reply, bool withBody = true);

}  // namespace qvn::relay
