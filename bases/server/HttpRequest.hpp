#pragma once
// One parsed HTTP/1.x request head, and the strict, bounded reader that produces it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bases/util/HeaderList.hpp"

namespace qvn::server {

class Connection;

struct HttpRequest {
  std::string method;
  std::string target;   // as received: path, query and fragment
  std::string version;  // "HTTP/1.1"
  util::HeaderList headers;
};

// A request the server refuses to parse, with the status to answer it with.
class BadRequest : public std::runtime_error {
 public:
  BadRequest(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct RequestLimits {
  std::size_t maxRequestLine = 8192;
  std::size_t maxHeaderLine = 8192;
  std::size_t maxHeaderCount = 100;
  std::size_t maxHeaderBytes = 65536;
  std::size_t maxBodyBytes = 1 << 20;
  // Time a client has to deliver a complete request head (and a POST body).
  std::chrono::milliseconds headTimeout{30000};
};

// Parses the request line "METHOD SP target SP HTTP/1.x" (without its line ending).
void parseRequestLine(std::string_view line, HttpRequest& request);
// Parses one "Name: value" line (without its line ending) into the list.
void parseHeaderLine(std::string_view line, util::HeaderList& headers);
// Refuses a head whose body cannot be delimited one way only: "Content-Length" given more than once
// with different values, "Content-Length" beside "Transfer-Encoding", or any "Transfer-Encoding"
// (no request this server takes has a coded body). Both readers below apply it.
void checkFraming(const HttpRequest& request);
// Parses a whole head ("...\r\n\r\n" included) held in memory; used by tests and fuzzing.
HttpRequest parseRequestHead(std::string_view head, const RequestLimits& limits = {});

// Reads the next request head from the connection. Absent when the peer closed (or sent nothing
// but blank lines) before a request line. Throws BadRequest for malformed or oversized input and
// ConnectionTimeout when the head is not complete in time.
std::optional<HttpRequest> readRequestHead(Connection& connection, const RequestLimits& limits);

// The declared body length: 0 when absent; BadRequest when it is not a plain decimal number.
std::size_t contentLength(const HttpRequest& request, const RequestLimits& limits);

}  // namespace qvn::server
