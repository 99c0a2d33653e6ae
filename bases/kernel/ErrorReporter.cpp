/*
 * Turns log records into JSON events and posts them with libcurl from one worker thread.
 * SentrySink passes records to captureMessage() or addBreadcrumb(), which reach the single Client
 * in clientSlot() while holding clientMutex(). The Client guards its queue and breadcrumbs with a
 * second mutex, taken after the first, and its worker takes only that second one. Until
 * initialize() has run, and again after shutdown(), records are dropped.
 */
#include "bases/kernel/ErrorReporter.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <openssl/rand.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

#include "bases/kernel/Constants.hpp"

namespace qvn::kernel {

namespace {

constexpr std::size_t MAX_QUEUE = 64;
constexpr std::size_t MAX_BREADCRUMBS = 50;
constexpr long CONNECT_TIMEOUT_MS = 2000;
// Covers the whole transfer, connecting included, so one post holds the worker for about five
// seconds at most.
constexpr long REQUEST_TIMEOUT_MS = 5000;

// Gives two digits per byte, so the 16 bytes asked for an event_id become 32 characters. If
// RAND_bytes fails, std::rand fills in, so the result suits identifiers but not secrets.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    for (auto& c : raw) c = static_cast<char>(std::rand());
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The client's state: a queue of event bodies and the thread that posts them.
class Client {
 public:
  // The worker starts in the body, when every member that run() uses has been constructed;
  // starting it in the initializer list would depend on member order.
  explicit Client(SentryDsn dsn)
      : dsn_(std::move(dsn)), url_(dsn_.storeUrl()), auth_("X-Sentry-Auth: " + dsn_.authHeader()) {
    worker_ = std::thread([this] { run(); });
  }
  // A zero time skips the flush, but the thread is still joined: destroying a joinable std::thread
  // terminates the program.
  ~Client() { stop(std::chrono::milliseconds(0)); }

  void enqueue(nlohmann::json event) {
    std::lock_guard lock(mutex_);
    // The body being posted has already left the queue, so 64 can wait behind it; a further event
    // is dropped rather than making the logging thread wait.
    if (stopping_ || queue_.size() >= MAX_QUEUE) return;
    nlohmann::json crumbs = nlohmann::json::array();
    // Breadcrumbs are copied, not consumed, so the same lines can accompany several events.
    for (const auto& crumb : breadcrumbs_) crumbs.push_back(crumb);
    event["breadcrumbs"] = {{"values", crumbs}};
    // Serialized here, on the caller's thread. The replace handler substitutes invalid UTF-8 in
    // log text, where the default handler would throw.
    queue_.push_back(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    wake_.notify_all();
  }

  void breadcrumb(nlohmann::json crumb) {
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(crumb));
    // The 51st line pushes out the oldest, so an event carries the latest 50.
    if (breadcrumbs_.size() > MAX_BREADCRUMBS) breadcrumbs_.pop_front();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The queue alone is not enough: run() pops a body before posting it, so busy_ stands for the
    // event still on its way.
    return drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
  }

  void stop(std::chrono::milliseconds timeout) {
    // Must precede stopping_: once that is set, the worker abandons the queue and
    // abortWhenStopping() cancels the transfer in progress.
    if (timeout.count() > 0) flush(timeout);
    {
      // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
    }
    // A second call, such as the destructor's after shutdown(), finds the thread already joined
    // and skips this.
    if (worker_.joinable()) worker_.join();
  }

  std::size_t attempted() const { return attempted_.load(); }

 private:
  // libcurl calls this during a transfer, and a non-zero result aborts it, so stop() need not wait
  // for the full request time-out.
  static int abortWhenStopping(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Client*>(self)->stopping_.load() ? 1 : 0;
  }
  // Claims every byte as handled; a smaller count would make libcurl fail the transfer, and with
  // no write function the reply would go to stdout.
  static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

  void post(const std::string& body) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return;
    // libcurl keeps only a pointer to the header list, so the list must outlive
    // curl_easy_perform(). Declared after the handle, it is freed before it.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    list = curl_slist_append(list, auth_.c_str());
    headers.reset(list);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // The body is not copied either; it stays valid because run() holds the string until post()
    // returns.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // Keeps libcurl from using signals for its time-outs, which would be unsuitable off the main
    // thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Client::discard);
    // Progress reporting is off by default, and abortWhenStopping() would not be called without
    // this.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &Client::abortWhenStopping);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, (std::string("qvn/") + PUBLIC_VERSION).c_str());
    curl_easy_perform(curl.get());  // failures are dropped: reporting must never disturb the program
    // Counts failed transfers too, but not an event given up above because no handle could be
    // created.
    ++attempted_;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is touched, so bodies still waiting at a stop are discarded, not
      // sent.
      if (stopping_) break;
      std::string body = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // Released during the network call; otherwise a thread that logs would wait in enqueue() for
      // as long as the post takes.
      lock.unlock();
      post(body);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
    queue_.clear();
    busy_ = false;
    drained_.notify_all();
  }

  // url_ and auth_ are built from this member, so it must stay declared before them.
  SentryDsn dsn_;
  std::string url_;
  std::string auth_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::deque<nlohmann::json> breadcrumbs_;
  // Atomic because abortWhenStopping() reads it without holding mutex_.
  std::atomic<bool> stopping_{false};
  bool busy_ = false;
  std::atomic<std::size_t> attempted_{0};
  std::thread worker_;
};

std::mutex& clientMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<Client>& clientSlot() {
  static std::unique_ptr<Client> client;
  return client;
}

// Holds the counts of clients already shut down, which would otherwise vanish with the Client
// object.
std::atomic<std::size_t>& finishedAttempts() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// std::atexit needs a function without parameters; this one applies shutdown()'s default time.
void shutdownAtExit() { ErrorReporter::shutdown(); }

std::string sentryLevel(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warning";
    case spdlog::level::err:
      return "error";
    default:
      return "fatal";
  }
}

// base_sink holds its mutex while calling sink_it_(), so the formatter is used by one thread at a
// time.
class SentrySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SentrySink(std::string version) : version_(version.empty() ? "unknown" : std::move(version)) {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%d %H:%M:%S,%e version[" + version_ + "] : %v"));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The formatter ends the record with a line break, which the loop below removes from the
    // message.
    std::string text(formatted.data(), formatted.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::string loggerName(msg.logger_name.data(), msg.logger_name.size());
    // Errors and critical records become events, info and warnings become breadcrumbs, and debug
    // and trace records are ignored.
    if (msg.level >= spdlog::level::err)
      ErrorReporter::captureMessage(sentryLevel(msg.level), loggerName, text, version_);
    else if (msg.level >= spdlog::level::info)
      ErrorReporter::addBreadcrumb(sentryLevel(msg.level), loggerName, text);
  }
  void flush_() override {}
  void set_pattern_(const std::string&) override {}  // the record format is fixed

 private:
  std::string version_;
};

}  // namespace

SentryDsn SentryDsn::parse(const std::string& dsn) {
  SentryDsn parsed;
  const auto schemeEnd = dsn.find("://");
  if (schemeEnd == std::string::npos) throw std::invalid_argument("DSN has no scheme");
  parsed.scheme = dsn.substr(0, schemeEnd);
  if (parsed.scheme != "http" && parsed.scheme != "https")
    throw std::invalid_argument("DSN scheme must be http or https");
  const std::string rest = dsn.substr(schemeEnd + 3);
  const auto at = rest.find('@');
  if (at == std::string::npos || at == 0) throw std::invalid_argument("DSN has no public key");
  // Stops at a colon as well, so for "key:other@host" only "key" is kept.
  parsed.publicKey = rest.substr(0, rest.find_first_of(":@"));
  const std::string location = rest.substr(at + 1);
  const auto slash = location.find('/');
  if (slash == std::string::npos || slash == 0) throw std::invalid_argument("DSN has no project");
  parsed.hostAndPort = location.substr(0, slash);
  // For "/a/b/42/" the trailing slash goes, then the last slash splits off project "42" and prefix
  // "/a/b"; "/42" gives an empty prefix.
  std::string path = location.substr(slash);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto lastSlash = path.rfind('/');
  parsed.projectId = path.substr(lastSlash + 1);
  parsed.pathPrefix = path.substr(0, lastSlash);
  if (parsed.projectId.empty()) throw std::invalid_argument("DSN has no project");
  return parsed;
}

std::string SentryDsn::storeUrl() const {
  return scheme + "://" + hostAndPort + pathPrefix + "/api/" + projectId + "/store/";
}

std::string SentryDsn::authHeader() const {
  return std::string("Sentry sentry_version=7, sentry_client=qvn/") + PUBLIC_VERSION + ", sentry_key=" + publicKey;
}

void ErrorReporter::initialize(const std::string& dsn) {
  std::lock_guard lock(clientMutex());
  if (clientSlot()) return;
  // Parsed before anything is started, so a malformed DSN throws and leaves no client behind.
  SentryDsn parsed = SentryDsn::parse(dsn);
  // A client may be started again after shutdown(); the libcurl set-up and the exit handler must
  // not be repeated then.
  static std::once_flag curlOnce;
  std::call_once(curlOnce, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Registered after clientMutex() and clientSlot() were first used, so at exit the handler runs
    // before those statics are destroyed.
    std::atexit(&shutdownAtExit);
  });
  clientSlot() = std::make_unique<Client>(std::move(parsed));
}

bool ErrorReporter::isInitialized() {
  std::lock_guard lock(clientMutex());
  return static_cast<bool>(clientSlot());
}

void ErrorReporter::captureMessage(const std::string& level, const std::string& loggerName, const std::string& message,
                                   const std::string& version) {
  // Held until the event is queued, so shutdown() cannot take the client away in between.
  std::lock_guard lock(clientMutex());
  if (!clientSlot()) return;
  nlohmann::json event = {
      {"event_id", randomHex(16)},
      {"timestamp", nowSeconds()},
      {"level", level},
      {"logger", loggerName},
      {"platform", "native"},
      {"release", std::string("qvn@") + PUBLIC_VERSION},
      {"message", {{"formatted", message}}},
      {"tags", {{"version", version}}},
      {"extra", {{"version", version}}},
  };
  clientSlot()->enqueue(std::move(event));
}

void ErrorReporter::addBreadcrumb(const std::string& level, const std::string& loggerName, const std::string& message) {
  std::lock_guard lock(clientMutex());
  if (!clientSlot()) return;
  clientSlot()->breadcrumb(
      {{"timestamp", nowSeconds()}, {"level", level}, {"category", loggerName}, {"message", message}});
}

bool ErrorReporter::flush(std::chrono::milliseconds timeout) {
  Client* client = nullptr;
  {
    std::lock_guard lock(clientMutex());
    client = clientSlot().get();
  }
  return client ? client->flush(timeout) : true;
}

void ErrorReporter::shutdown(std::chrono::milliseconds timeout) {
  std::unique_ptr<Client> client;
  {
    std::lock_guard lock(clientMutex());
    // Taking the client out of the slot first lets other threads log on without waiting for the
    // stop below; they find no client and return.
    client = std::move(clientSlot());
  }
  if (!client) return;
  client->stop(timeout);
  // Added after stop() has joined the worker, when the count can no longer change.
  finishedAttempts() += client->attempted();
}

std::size_t ErrorReporter::attemptedCount() {
  std::lock_guard lock(clientMutex());
  // Adds the live client's count to that of earlier ones, so the total survives a restart.
  return finishedAttempts().load() + (clientSlot() ? clientSlot()->attempted() : 0);
}

std::shared_ptr<spdlog::sinks::sink> ErrorReporter::makeSink(const std::string& version) {
  return std::make_shared<SentrySink>(version);
}

}  // namespace qvn::kernel
