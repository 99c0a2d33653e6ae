#pragma once
// Writes one response in the server's fixed layout: status line, Date, the route's headers, then
// the common headers, then the body.
#include <functional>
#include <string>
#include <string_view>

namespace qvn::server {

class Connection;

class ResponseWriter {
 public:
  using HeaderHook = std::function<void(ResponseWriter&)>;

  explicit ResponseWriter(Connection& connection) : connection_(connection) {}

  // Called by endHeaders to append the headers every response carries.
  void setCommonHeaders(HeaderHook hook) { commonHeaders_ = std::move(hook); }

  // Status line ("HTTP/1.1 <code> <reason>", the standard phrase when reason is empty), then Date.
  void sendResponse(int code, std::string_view reason = {});
  // Refuses names or values that would break the header block.
  void sendHeader(std::string_view name, std::string_view value);
  // The common headers, the blank line, and everything buffered goes out.
  void endHeaders();
  void write(std::string_view body);

  int status() const { return status_; }
  bool started() const { return status_ != 0; }
  bool headersDone() const { return headersDone_; }
  Connection& connection() { return connection_; }

 private:
  Connection& connection_;
  HeaderHook commonHeaders_;
  std::string head_;
  int status_ = 0;
  bool headersDone_ = false;
};

}  // namespace qvn::server
