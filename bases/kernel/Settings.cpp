/*
 * Turns the text of environment variables into typed settings, filling in defaults where nothing
 * usable is given. Small helpers hold the parsing rules, and the accessors combine them with a
 * variable's name and default. Unusable numbers give way to a default or an absent value, except a
 * bad transfer chunk size, which throws. That size and the static server address are kept from
 * their first use on, while the other accessors look their variables up again at each call.
 * validateSettingsEnvironment therefore has to run first, so that a bad chunk size shows at
 * start-up and not in the middle of a transfer.
 */
#include "bases/kernel/Settings.hpp"

#include <cmath>
#include <cstdlib>

#include "bases/kernel/Env.hpp"
#include "bases/kernel/Logging.hpp"

namespace qvn::kernel {

namespace {

std::string trimTrailingSlashes(std::string address) {
  while (address.size() > 1 && address.back() == '/') address.pop_back();
  return address;
}

// The value when set and not empty, else the fallback.
std::string nonEmptyOr(const char* name, const char* fallback) {
  // A variable set to "" counts as unset here, so clearing it brings the fallback back.
  const auto value = getEnv(name);
  return value && !value->empty() ? *value : fallback;
}

// Unset, unparsable and negative values all come back as nullopt; a caller that must tell them
// apart has to check the variable itself, as webrtcCliConnectionTimeoutSetting does.
std::optional<std::uint64_t> wholeNumberAtLeastZero(const char* name) {
  const auto raw = getEnv(name);
  if (!raw) return std::nullopt;
  const auto parsed = parseWholeNumber(*raw);
  if (!parsed || *parsed < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*parsed);
}

// strtod stops at the first character it can't use, so comparing its end pointer with the end of
// the text rejects "30s". The isfinite test is needed for "nan", which would pass both range
// comparisons. A full day, 86400, is still accepted.
std::chrono::milliseconds secondsSetting(const char* name, std::chrono::milliseconds fallback) {
  const auto raw = getEnv(name);
  if (!raw || raw->empty()) return fallback;
  char* end = nullptr;
  double seconds = std::strtod(raw->c_str(), &end);
  // Anything but a plain positive number of seconds keeps the default.
  if (end != raw->c_str() + raw->size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    getLogger("WebRTCManager")->debug("Ignoring {} that is not a positive number of seconds", name);
    return fallback;
  }
  // Rounds to the nearest millisecond: "1.5" gives 1500 and "0.0126" gives 13.
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

}  // namespace

void validateSettingsEnvironment() {
  // The results are dropped on purpose: the calls fill the cached values, so later changes to
  // these two variables have no effect.
  transferChunkSize();
  staticServer();
}

std::optional<std::string> homeSetting() { return getProcessEnv("HOME"); }
std::optional<std::string> appDataSetting() { return getProcessEnv("APPDATA"); }
std::optional<std::string> storageLocationSetting() { return getProcessEnv("QVN_STORAGE_LOCATION"); }
// The default list replaces an absent PATH only; one that is set but empty is returned empty.
std::string programSearchPathSetting() { return getProcessEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin"); }

std::string pathSetting() { return getEnv("PATH", std::string()); }
std::string waylandDisplaySetting() { return getEnv("WAYLAND_DISPLAY", std::string()); }
std::string displaySetting() { return getEnv("DISPLAY", std::string()); }
bool hasDisplaySetting() { return !displaySetting().empty() || !waylandDisplaySetting().empty(); }
// Read from the inside out: LANG is the fallback for LC_MESSAGES, and that result is the fallback
// for LC_ALL.
std::string localeSetting() { return getEnv("LC_ALL", getEnv("LC_MESSAGES", getEnv("LANG", std::string()))); }
bool noColorSetting() { return getEnv("NO_COLOR").has_value(); }
std::optional<std::string> sslCertFileSetting() { return getEnv("SSL_CERT_FILE"); }

std::size_t transferChunkSize() {
  // The lambda runs once if it succeeds. If it throws, the static stays uninitialized, and the
  // next call parses the variable again and throws again while the value is still bad.
  static const std::size_t value = [] {
    const auto raw = getEnv("TRANSFER_CHUNK_SIZE");
    if (!raw || raw->empty()) return DEFAULT_TRANSFER_CHUNK_SIZE;
    const auto parsed = parseWholeNumber(*raw);
    if (!parsed || *parsed <= 0)
      throw InvalidSettingError("TRANSFER_CHUNK_SIZE must be a positive whole number of bytes, got \"" + *raw + "\"");
    return static_cast<std::size_t>(*parsed);
  }();
  return value;
}

const std::string& staticServer() {
  static const std::string value = trimTrailingSlashes(nonEmptyOr("STATIC_SERVER", DEFAULT_STATIC_SERVER));
  return value;
}

// Unlike staticServer, this is read afresh, keeps trailing slashes and may return an empty string.
std::optional<std::string> staticServerOverrideSetting() { return getEnv("STATIC_SERVER"); }
std::string builtinTunnelSetting() { return nonEmptyOr("BUILTIN_TUNNEL", DEFAULT_BUILTIN_TUNNEL); }
std::string tunnelTokenServerUrlSetting() {
  return nonEmptyOr("TUNNEL_TOKEN_SERVER_URL", DEFAULT_TUNNEL_TOKEN_SERVER_URL);
}

bool defaultTunnelTokenServerUrl(const std::string& url) {
  // A value of "" also counts as set, so nothing is written then, although
  // tunnelTokenServerUrlSetting would use its default. After a successful write a second call
  // finds the variable and returns false, so the first url stays.
  if (getEnv("TUNNEL_TOKEN_SERVER_URL")) return false;
  ::setenv("TUNNEL_TOKEN_SERVER_URL", url.c_str(), 1);
  return true;
}

std::optional<std::string> fileshareTestSetting() { return getEnv("FILESHARE_TEST"); }

std::string endorsementKeySetting() { return nonEmptyOr("QVN_ENDORSEMENT_KEY", DEFAULT_ENDORSEMENT_KEY); }

std::chrono::seconds tunnelReconnectTimeoutSetting() {
  const long long seconds = getEnv("TUNNEL_RECONNECT_TIMEOUT", DEFAULT_TUNNEL_RECONNECT_TIMEOUT_SECONDS);
  // Zero and negative numbers become the default of 180 seconds, so the result is always positive.
  return std::chrono::seconds(seconds > 0 ? seconds : DEFAULT_TUNNEL_RECONNECT_TIMEOUT_SECONDS);
}

std::optional<std::string> relayAddressSetting() { return getEnv("QVN_RELAY_ADDRESS"); }
std::optional<std::string> boreSecretSetting() { return getEnv("BORE_SECRET"); }
std::optional<std::string> readerFolderCompressionSetting() { return getEnv("READER_FOLDER_COMPRESSION"); }
std::optional<std::string> authPasswordSetting() { return getEnv(AUTH_PASSWORD_ENV); }
std::optional<std::string> disabledAddonsSetting() { return getEnv("DISABLE_ADDONS"); }

std::optional<std::string> exePathSetting() { return getEnv("EXE_PATH"); }
std::optional<std::string> guiConsoleFileSetting() { return getEnv("QVN_GUI_CONSOLE_FILE"); }
int uploadResumeExpirationDaysSetting() {
  // Only digits are let through, so signs, spaces and fractions give 7. At most six of them are
  // allowed, which caps the value at 999999 and keeps stoi from overflowing or throwing.
  const std::optional<std::string> value = getEnv("UPLOAD_RESUME_EXPIRATION_DAYS");
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos || value->size() > 6)
    return 7;
  const int days = std::stoi(*value);
  // "0" and "000" pass the digit check and are caught here.
  return days > 0 ? days : 7;
}

namespace {

// Leaves target alone when there is no usable integer, so the initializers in UploadSettings serve
// as the defaults. Zero and negative numbers are stored as given.
void readWhole(const char* name, long long& target) {
  if (const auto value = getEnvInteger(name)) target = *value;
}

void readReal(const char* name, double& target) {
  const auto raw = getEnv(name);
  if (!raw || raw->empty()) return;
  char* end = nullptr;
  const double value = std::strtod(raw->c_str(), &end);
  // The whole text must be a finite number; "0.5x", "inf" and "nan" leave target as it was.
  if (end == raw->c_str() + raw->size() && std::isfinite(value)) target = value;
}

}  // namespace

UploadSettings uploadSettings() {
  // Starts from the defaults in the struct, and the reads below overwrite just the fields whose
  // variables parse.
  UploadSettings s;
  readWhole("UPLOAD_DEFAULT_QUEUE_SIZE", s.queueSize);
  readWhole("UPLOAD_DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS", s.maxConcurrentChunks);
  readReal("UPLOAD_MEMORY_USAGE_RATIO", s.memoryUsageRatio);
  readWhole("UPLOAD_MIN_CONCURRENCY", s.minConcurrency);
  readWhole("UPLOAD_FALLBACK_CONCURRENCY", s.fallbackConcurrency);
  readWhole("UPLOAD_MIN_CHUNK_SIZE_MB", s.minChunkSizeMb);
  readWhole("UPLOAD_MAX_CHUNK_SIZE_MB", s.maxChunkSizeMb);
  readWhole("UPLOAD_DEFAULT_MAX_RETRIES_PER_CHUNK", s.maxRetriesPerChunk);
  readWhole("UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS", s.initialRetryDelaySeconds);
  readWhole("UPLOAD_DEFAULT_RETRY_BACKOFF_FACTOR", s.retryBackoffFactor);
  readReal("UPLOAD_DEFAULT_RETRY_JITTER_SECONDS", s.retryJitterSeconds);
  readWhole("UPLOAD_DEFAULT_CHUNK_UPLOAD_TIMEOUT", s.chunkUploadTimeoutSeconds);
  readWhole("UPLOAD_DEFAULT_CHUNK_EXECUTOR_TIMEOUT", s.chunkExecutorTimeoutSeconds);
  readWhole("UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS", s.minStallTimeoutSeconds);
  readReal("UPLOAD_DEFAULT_STALL_SPEED_THRESHOLD_MBPS", s.stallSpeedThresholdMbps);
  readWhole("UPLOAD_DEFAULT_SERVER_READY_WAIT", s.serverReadyWaitSeconds);
  readWhole("UPLOAD_DEFAULT_COMMIT_TIMEOUT", s.commitTimeoutSeconds);
  readWhole("UPLOAD_DEFAULT_INFLIGHT_BUDGET_MB", s.inflightBudgetMb);
  // Any nonzero integer keeps the workaround on, as does a missing or unparsable value.
  if (const auto value = getEnvInteger("UPLOAD_ENABLE_TLS12_WORKAROUND")) s.tls12Workaround = *value != 0;
  readWhole("UPLOAD_DEBUG_LOG_FIRST_CHUNKS", s.debugLogFirstChunks);
  s.resumeExpirationDays = uploadResumeExpirationDaysSetting();
  // The two overrides stay optional, so that "not given" remains distinct from every number.
  s.chunkSizeOverride = getEnvInteger("UPLOAD_CHUNK_SIZE");
  s.concurrencyOverride = getEnvInteger("UPLOAD_CONCURRENCY");
  return s;
}

std::optional<std::string> uploadMethodSetting() { return getEnv("UPLOAD_METHOD"); }

bool raiseExceptionSetting() { return isEnvTrue("RAISE_EXCEPTION"); }
bool guiDebugSetting() { return isEnvTrue("GUI_DEBUG"); }
bool uploadNoRetrySetting() { return isEnvTrue("UPLOAD_NO_RETRY"); }
bool jsDebugSetting() { return isEnvTrue("JS_DEBUG"); }
bool jsLogToServerDebugSetting() { return isEnvTrue("JS_LOG_TO_SERVER_DEBUG"); }
bool disableWebRTCSetting() { return isEnvTrue("DISABLE_WEBRTC"); }
bool disableHTTPFallbackSetting() { return isEnvTrue("DISABLE_HTTP_FALLBACK"); }
bool webrtcCliSimulateStallSetting() { return isEnvTrue("WEBRTC_CLI_SIMULATE_STALL"); }
bool webrtcCliSimulateIceFailureSetting() { return isEnvTrue("WEBRTC_CLI_SIMULATE_ICE_FAILURE"); }
bool webrtcCliSimulateConnectionHangSetting() { return isEnvTrue("WEBRTC_CLI_SIMULATE_CONNECTION_HANG"); }

std::optional<int> webrtcCliConnectionTimeoutSetting() {
  // Leaves early when the variable is unset, so that the debug line below is written only for a
  // value that was given and rejected.
  if (!getEnv("WEBRTC_CLI_CONNECTION_TIMEOUT")) return std::nullopt;
  if (const auto seconds = wholeNumberAtLeastZero("WEBRTC_CLI_CONNECTION_TIMEOUT")) return static_cast<int>(*seconds);
  getLogger("WebRTCDownloader")->debug("Ignoring WEBRTC_CLI_CONNECTION_TIMEOUT that is not a whole number of seconds");
  return std::nullopt;
}

std::optional<std::uint64_t> webrtcCliStallAfterBytesSetting() {
  return wholeNumberAtLeastZero("WEBRTC_CLI_STALL_AFTER_BYTES");
}

std::chrono::milliseconds webrtcSenderCompletionTimeoutSetting() {
  return secondsSetting("WEBRTC_SENDER_COMPLETION_TIMEOUT", DEFAULT_WEBRTC_SENDER_COMPLETION_WAIT);
}

std::chrono::milliseconds webrtcSenderOfferTimeoutSetting() {
  return secondsSetting("WEBRTC_SENDER_OFFER_TIMEOUT", DEFAULT_WEBRTC_SENDER_OFFER_TIMEOUT);
}

std::optional<std::size_t> webrtcSenderMaxPendingOffersSetting() {
  const auto value = getEnvInteger("WEBRTC_SENDER_MAX_PENDING_OFFERS");
  // Zero means no limit was given, not a limit of zero offers.
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

}  // namespace qvn::kernel
