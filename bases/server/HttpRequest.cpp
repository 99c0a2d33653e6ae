/*
 * Turns the bytes of a request head into an HttpRequest, or throws BadRequest with the status to
 * answer. One reader takes lines from a connection under a deadline, the other walks a head
 * already in memory; both pass each line to the same two line parsers and end with the framing
 * check at the blank line. The body is left unread: its declared length is worked out separately,
 * from the parsed headers.
 */
#include "bases/server/HttpRequest.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "bases/server/Socket.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::server {

namespace {

bool isTokenChar(char c) {
  // The cast matters: std::isalnum is undefined for a negative char other than EOF.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Accepts "\r\n" as well as a bare "\n", and removes at most one of each, so a second "\r" stays
// in the line.
std::string_view stripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

void parseRequestLine(std::string_view line, HttpRequest& request) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) throw BadRequest(400, "Bad request syntax");
  auto sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces may occur, with something between them: "GET /a b HTTP/1.1" has a third and
  // is refused rather than guessed at.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1 || line.find(' ', sp2 + 1) != std::string_view::npos)
    throw BadRequest(400, "Bad request syntax");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(method.begin(), method.end(), isTokenChar)) throw BadRequest(400, "Bad request syntax");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") throw BadRequest(400, "Bad request version");
  // Control characters are refused, but bytes from 0x80 up pass. Without the cast they would be
  // negative where char is signed, and fail the comparison.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw BadRequest(400, "Bad request target");
  // Assigned only after every check has passed, so a refused line leaves the request as it was.
  request.method.assign(method);
  request.target.assign(target);
  request.version.assign(version);
}

void parseHeaderLine(std::string_view line, util::HeaderList& headers) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) throw BadRequest(400, "Bad header line");
  std::string_view name = line.substr(0, colon);
  // A space is no token character, so "Host : x" is refused instead of having its name trimmed.
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) throw BadRequest(400, "Bad header line");
  std::string_view value = util::asciiTrim(line.substr(colon + 1), util::HTTP_OWS);
  for (char c : value)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) throw BadRequest(400, "Bad header value");
  headers.add(std::string(name), std::string(value));
}

void checkFraming(const HttpRequest& request) {
  std::optional<std::string_view> length;
  bool coded = false;
  // Goes over all fields, since a lookup by name could hide a repeated header. Lengths are
  // compared as text: "5" twice passes, "5" and "05" conflict.
  for (const auto& [name, value] : request.headers.fields()) {
    if (util::asciiEqualsIgnoreCase(name, "Transfer-Encoding")) {
      coded = true;
    } else if (util::asciiEqualsIgnoreCase(name, "Content-Length")) {
      // Two differing lengths would let the server and a proxy in front of it split the stream
      // into different requests.
      if (length && *length != value) throw BadRequest(400, "Conflicting Content-Length");
      length = value;
    }
  }
  if (coded && length) throw BadRequest(400, "Content-Length with Transfer-Encoding");
  if (coded) throw BadRequest(400, "Transfer-Encoding not supported");
}

HttpRequest parseRequestHead(std::string_view head, const RequestLimits& limits) {
  HttpRequest request;
  bool haveRequestLine = false;
  std::size_t count = 0;
  std::size_t headerBytes = 0;
  while (!head.empty()) {
    auto nl = head.find('\n');
    if (nl == std::string_view::npos) throw BadRequest(400, "Incomplete request head");
    std::string_view raw = head.substr(0, nl + 1);
    head.remove_prefix(nl + 1);
    std::string_view line = stripLineEnd(raw);
    if (!haveRequestLine) {
      if (line.empty()) continue;  // tolerated blank lines before a request
      if (raw.size() > limits.maxRequestLine) throw BadRequest(414, "Request-URI Too Long");
      parseRequestLine(line, request);
      haveRequestLine = true;
      continue;
    }
    // This test has to precede the line.front() call below, which needs a non-empty line. Whatever
    // follows the blank line in the buffer is ignored.
    if (line.empty()) {
      checkFraming(request);
      return request;
    }
    if (raw.size() > limits.maxHeaderLine) throw BadRequest(431, "Line too long");
    // Sizes include the line ending. With the default limits, eight header lines of 8192 bytes
    // reach 65536 and still pass; any further line is refused.
    headerBytes += raw.size();
    if (++count > limits.maxHeaderCount) throw BadRequest(431, "Too many headers");
    if (headerBytes > limits.maxHeaderBytes) throw BadRequest(431, "Request header fields too large");
    if (line.front() == ' ' || line.front() == '\t') throw BadRequest(400, "Obsolete header folding");
    parseHeaderLine(line, request.headers);
  }
  throw BadRequest(400, "Incomplete request head");
}

std::optional<HttpRequest> readRequestHead(Connection& connection, const RequestLimits& limits) {
  // One deadline covers the whole head, so a client sending a line now and then cannot extend its
  // time.
  auto deadline = std::chrono::steady_clock::now() + limits.headTimeout;
  HttpRequest request;
  std::string line;
  for (std::size_t blanks = 0;; ++blanks) {
    try {
      line = connection.readLine(limits.maxRequestLine, deadline);
    } catch (const std::length_error&) {
      throw BadRequest(414, "Request-URI Too Long");
    }
    // An empty string means the stream ended, as a blank line still carries its "\n". Here that is
    // a normal close; after the request line it is an incomplete head and gets a 400.
    if (line.empty()) return std::nullopt;
    if (!stripLineEnd(line).empty()) break;
    // Nine blank lines are skipped; the tenth, with blanks at 9, ends the read as if no request
    // had come.
    if (blanks > 8) return std::nullopt;
  }
  parseRequestLine(stripLineEnd(line), request);
  std::size_t count = 0;
  std::size_t headerBytes = 0;
  for (;;) {
    try {
      line = connection.readLine(limits.maxHeaderLine, deadline);
    } catch (const std::length_error&) {
      throw BadRequest(431, "Line too long");
    }
    if (line.empty()) throw BadRequest(400, "Incomplete request head");
    std::string_view content = stripLineEnd(line);
    if (content.empty()) {
      checkFraming(request);
      return request;
    }
    headerBytes += line.size();
    if (++count > limits.maxHeaderCount) throw BadRequest(431, "Too many headers");
    if (headerBytes > limits.maxHeaderBytes) throw BadRequest(431, "Request header fields too large");
    if (content.front() == ' ' || content.front() == '\t') throw BadRequest(400, "Obsolete header folding");
    parseHeaderLine(content, request.headers);
  }
}

std::size_t contentLength(const HttpRequest& request, const RequestLimits& limits) {
  auto raw = request.headers.get("Content-Length");
  if (!raw) return 0;
  std::string_view text = *raw;
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must consume the whole text, so "12abc" fails, and so do "+5" and "-5", as
  // from_chars takes no sign for an unsigned type. A number too large for size_t gives 400 here,
  // not the 413 below.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
    throw BadRequest(400, "Bad Content-Length");
  if (value > limits.maxBodyBytes) throw BadRequest(413, "Request body too large");
  return value;
}

}  // namespace qvn::server
