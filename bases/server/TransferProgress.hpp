#pragma once
// The console progress of one HTTP download, a thin layer over the program's progress reporter.
// It counts what the recipient's side acknowledged of this response (a range counts as its own
// length), so a transfer that breaks off is never shown as complete.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qvn::server {

class TransferProgress {
 public:
  using LineSink = std::function<void(const std::string&)>;
  // expected: the bytes of this response (0 when unknown: a stream that the close ends). Progress
  // lines go to printLine, the cut line to printError; empty sinks print to the console.
  TransferProgress(std::uint64_t expected, bool useBar, LineSink printLine = {}, LineSink printError = {});
  // Without finish, the transfer counts as cut.
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  // written: body bytes handed to the connection; unacknowledged: of all written, those the peer
  // has not acknowledged yet.
  void update(std::uint64_t written, std::uint64_t unacknowledged = 0);
  // Every byte arrived: the last update, with a forced progress line.
  void finish(std::uint64_t written);
  // The connection ended early: the bar stays where it was and "Transfer cut at X of Y" goes to
  // standard error. A second call, or one after finish, does nothing.
  void cut();
  // Body bytes the peer acknowledged so far.
  std::uint64_t delivered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn::server
