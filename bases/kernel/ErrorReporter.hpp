#pragma once
// A small error-reporting client: posts events to the project that a Sentry DSN names, on a background
// thread with short time-outs, so that reporting never holds up the program.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/sinks/sink.h>

namespace qvn::kernel {

// The parts of a DSN "{scheme}://{publicKey}@{host}[:{port}]/{path/}{projectId}".
struct SentryDsn {
  std::string scheme;
  std::string publicKey;
  std::string hostAndPort;
  std::string pathPrefix;  // "" or "/some/path"
  std::string projectId;

  // Parses a DSN; throws std::invalid_argument (without the key in the text) when it is malformed.
  static SentryDsn parse(const std::string& dsn);
  // Where events are posted: "{scheme}://{host}{path}/api/{projectId}/store/".
  std::string storeUrl() const;
  // The authentication header's value.
  std::string authHeader() const;
};

class ErrorReporter {
 public:
  // Starts the client for the DSN (once per process); throws std::invalid_argument on a malformed DSN.
  static void initialize(const std::string& dsn);
  // Whether the client runs.
  static bool isInitialized();
  // Queues an event (level name such as "error", the logger's name, the message, the program version);
  // drops it when the queue is full.
  static void captureMessage(const std::string& level, const std::string& loggerName, const std::string& message,
                             const std::string& version);
  // Remembers a line sent along with the next events.
  static void addBreadcrumb(const std::string& level, const std::string& loggerName, const std::string& message);
  // Waits until queued events are sent or the time is up; true when the queue drained.
  static bool flush(std::chrono::milliseconds timeout);
  // Stops the client: sends what it can within the time, then ends the thread (also run at exit, silently).
  static void shutdown(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Events handed to the transport so far (sent or failed), for tests.
  static std::size_t attemptedCount();

  // A log sink feeding the client: records at error level and above become events, lower ones breadcrumbs;
  // formatted "{time} version[{version}] : {message}".
  static std::shared_ptr<spdlog::sinks::sink> makeSink(const std::string& version);
};

}  // namespace qvn::kernel
