/*
 * Collects the status line and headers in head_, sends them in one piece, then passes body bytes
 * straight to the connection. The calls run in the order sendResponse, sendHeader, endHeaders,
 * write. status_ and headersDone_ record the stage reached, and a header or body out of turn
 * throws.
 */
#include "bases/server/ResponseWriter.hpp"

#include <ctime>
#include <stdexcept>

#include "bases/server/HttpStatus.hpp"
#include "bases/server/Socket.hpp"

namespace qvn::server {

void ResponseWriter::sendResponse(int code, std::string_view reason) {
  if (started()) throw std::logic_error("response already started");
  status_ = code;
  std::string phrase(reason.empty() ? statusReason(code) : reason);
  for (char& c : phrase)
    if (c == '\r' || c == '\n') c = ' ';
  head_ = "HTTP/1.1 " + std::to_string(code) + " " + phrase + "\r\n";
  sendHeader("Date", httpDate(std::time(nullptr)));
}

void ResponseWriter::sendHeader(std::string_view name, std::string_view value) {
  if (!started() || headersDone_) throw std::logic_error("header outside a header block");
  if (name.find_first_of("\r\n:") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos)
    throw std::invalid_argument("header would break the response: " + std::string(name));
  head_.append(name).append(": ").append(value).append("\r\n");
}

void ResponseWriter::endHeaders() {
  // Runs before headersDone_ is set, because sendHeader, which the hook needs, refuses headers
  // after that.
  if (commonHeaders_) commonHeaders_(*this);
  head_ += "\r\n";
  headersDone_ = true;
  std::string out;
  out.swap(head_);
  connection_.writeAll(out);
}

void ResponseWriter::write(std::string_view body) {
  if (!headersDone_) throw std::logic_error("body before the header block");
  connection_.writeAll(body);
}

}  // namespace qvn::server
