/*
 * Runs a configured program for a local port and takes the first match of the URL pattern in its
 * output as the public URL. connect starts the program and reads until a URL, an exit, a shutdown
 * or the deadline; listen then waits while the program lives, and returns at once unless connect
 * succeeded before. mutex_ guards the child, both flags and the URL, since stop and shutdown may
 * come from another thread.
 */
#include "addons/Tunnels/ExternalTunnelClient.hpp"

#include <stdexcept>

#include "addons/Tunnels/StaticURLTunnelClient.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/SettingsGetter.hpp"

namespace qvn::addons::tunnels {

namespace {

// Between two looks at the output and the stop request.
constexpr std::chrono::milliseconds READ_SLICE{100};
constexpr std::chrono::milliseconds STOP_GRACE = std::chrono::seconds(5);

std::string replacePlaceholders(std::string text, int port) {
  static const std::string LOCALHOST = "{localhost}";
  static const std::string ADDRESS = "127.0.0.1";
  for (auto at = text.find(LOCALHOST); at != std::string::npos; at = text.find(LOCALHOST, at + ADDRESS.size())) {
    text.replace(at, LOCALHOST.size(), ADDRESS);
  }
  return fillPort(std::move(text), port);
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

// Missing keys fall back to an empty binary, no arguments, the default pattern and 30 seconds. The
// timeout may be a fraction: 1.5 becomes 1500 ms.
ExternalTunnelClient::ExternalTunnelClient(const nlohmann::ordered_json& entry, int localPort)
    : binary_(entry.value("binary", std::string())),
      pattern_(entry.value("url_pattern", std::string(DEFAULT_URL_PATTERN)), std::regex::ECMAScript),
      timeout_(static_cast<long long>(entry.value("timeout", 1.0 * DEFAULT_URL_TIMEOUT_SECONDS) * 1000)),
      log_(kernel::getLogger("ExternalTunnelClient")) {
  for (const auto& argument : entry.value("args", nlohmann::ordered_json::array())) {
    arguments_.push_back(replacePlaceholders(argument.get<std::string>(), localPort));
  }
}

ExternalTunnelClient::~ExternalTunnelClient() { cleanUp(); }

bool ExternalTunnelClient::connect() {
  // Taken before the program is looked up, so the lookup and the start count against the timeout.
  const auto started = std::chrono::steady_clock::now();
  try {
    const auto program = kernel::SettingsGetter::searchPath(binary_, kernel::programSearchPathSetting());
    if (!program) throw std::runtime_error("binary '" + binary_ + "' not found in PATH");
    {
      std::lock_guard lock(mutex_);
      // Tested under the lock that shutdown sets the flag with, so no program is started once a
      // shutdown has been recorded.
      if (shutDown_) return false;
      child_ = std::make_unique<ChildProcess>(*program, arguments_);
      log_->debug("Started {} (pid {})", *program, child_->pid());
    }
    if (waitForURL(started + timeout_)) {
      std::lock_guard lock(mutex_);
      running_ = true;
      return true;
    }
    cleanUp();
    return false;
  } catch (const std::exception& e) {
    cleanUp();
    throw std::runtime_error(std::string("Failed to start external tunnel: ") + e.what());
  }
}

bool ExternalTunnelClient::waitForURL(std::chrono::steady_clock::time_point deadline) {
  std::string output;
  while (std::chrono::steady_clock::now() < deadline) {
    // Taken anew on each pass; in between, another thread may set shutDown_ or take the child
    // away, so both are tested again.
    std::unique_lock lock(mutex_);
    if (shutDown_ || !child_) return false;
    std::optional<std::string> line;
    try {
      line = child_->readLine(READ_SLICE);
    } catch (const std::exception& e) {
      log_->error("Error reading tunnel output: {}", e.what());
      break;
    }
    if (!line) {
      // Nothing more to read: a program that ended will not print its URL any more.
      const auto code = child_->outputEnded() ? child_->waitFor(std::chrono::seconds(1)) : child_->exitCode();
      // connect catches this, cleans up and puts its own prefix before the message.
      if (code) throw std::runtime_error("Tunnel process exited with code: " + std::to_string(*code));
      continue;
    }
    const std::string text = trimmed(*line);
    if (text.empty()) continue;
    output += text + "\n";
    std::smatch found;
    if (std::regex_search(text, found, pattern_)) {
      // The whole match is used, even when the pattern has groups of its own.
      std::string url = found.str();
      while (!url.empty() && url.back() == '/') url.pop_back();
      log_->debug("Extracted tunnel URL: {}", url);
      url_ = url;
      return true;
    }
  }
  log_->error("Timeout waiting for tunnel URL. Output: {}", output);
  return false;
}

void ExternalTunnelClient::listen() {
  std::unique_lock lock(mutex_);
  // The child is tested as well, because cleanUp takes it away without clearing running_.
  while (running_ && child_) {
    if (const auto code = child_->exitCode()) {
      running_ = false;
      throw std::runtime_error("Tunnel process exited with code: " + std::to_string(*code));
    }
    // The program's end notifies nobody, so the wait is cut to 1 second and the next pass sees the
    // exit; stop and cleanUp wake it sooner.
    changed_.wait_for(lock, std::chrono::seconds(1));
  }
}

void ExternalTunnelClient::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  changed_.notify_all();
}

void ExternalTunnelClient::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Set before the cleanup, so that a connect under way gives up and a later one starts nothing.
    shutDown_ = true;
  }
  stop();
  cleanUp();
}

void ExternalTunnelClient::cleanUp() {
  std::unique_ptr<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and stopped outside it: only one of several callers gets the child,
    // and the others are not held up during the grace of up to 5 seconds.
    child = std::move(child_);
    changed_.notify_all();
  }
  if (!child) return;
  try {
    child->stop(STOP_GRACE);
  } catch (const std::exception& e) {
    log_->error("Error cleaning up tunnel process: {}", e.what());
  }
}

std::optional<std::string> ExternalTunnelClient::getTunnelURL() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::optional<int> ExternalTunnelClient::childPid() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

}  // namespace qvn::addons::tunnels
