#pragma once
// Every setting the program reads, in one place: each variable's name, type, default and parsing.
// A setting is looked up in the process environment first, then in the "settings" file of the
// storage directory (SettingsFile.hpp); the few that locate that file, or are the system's own, are
// read from the process environment alone. Code elsewhere calls these accessors, never Env.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace qvn::kernel {

// A setting from the environment that cannot be used; start-up refuses to go on.
class InvalidSettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t DEFAULT_TRANSFER_CHUNK_SIZE = 262144;
// The service's base address unless STATIC_SERVER says otherwise.
inline constexpr const char* DEFAULT_STATIC_SERVER = "https://quorvane.app";
// The built-in relay unless BUILTIN_TUNNEL names another.
inline constexpr const char* DEFAULT_BUILTIN_TUNNEL = "relay.quorvane.app";
inline constexpr const char* DEFAULT_TUNNEL_TOKEN_SERVER_URL = "https://quorvane.app";
inline constexpr long long DEFAULT_TUNNEL_RECONNECT_TIMEOUT_SECONDS = 180;
// How long the sender waits after "EOF" for the receiver's completion notice.
inline constexpr std::chrono::milliseconds DEFAULT_WEBRTC_SENDER_COMPLETION_WAIT{30000};
// How long an offer may wait for its channel to open. Receivers give up well before (the page
// after 20 s, the command line 60 s after its answer); a connection still not open by then is not
// going to open, and its sockets must not stay taken until the share ends.
inline constexpr std::chrono::milliseconds DEFAULT_WEBRTC_SENDER_OFFER_TIMEOUT{90000};
inline constexpr const char* AUTH_PASSWORD_ENV = "QVN_AUTH_PASSWORD";
// The production service's endorsement key: base64 DER SubjectPublicKeyInfo of a P-384 key. Session
// vouchers must verify against it; a self-hosted service publishes its own (QVN_ENDORSEMENT_KEY).
inline constexpr const char* DEFAULT_ENDORSEMENT_KEY =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE17rHiVcC52Pc5D+wqCHmiDKW4K4Cz9M9BhSCx45HRP036lgi9hHePpNBeMo9uqfJdx+"
    "8GsuFSYMmG6l5mWnaD4LNufVEbdSn2KXBXEBNPtBJqTGh1oqyiUnr9yNjkNwX";

// Reads every override that can be unusable once and throws InvalidSettingError with a clear message;
// start-up calls it before anything else so a bad value stops the program at once.
void validateSettingsEnvironment();

// --- The process environment alone ---------------------------------------------------------------

// HOME.
std::optional<std::string> homeSetting();
// APPDATA (Windows).
std::optional<std::string> appDataSetting();
// QVN_STORAGE_LOCATION: a storage directory that takes precedence over the usual ones.
std::optional<std::string> storageLocationSetting();
// PATH, for finding programs; "/usr/local/bin:/usr/bin:/bin" when unset.
std::string programSearchPathSetting();

// --- The system's variables, read like every setting -----------------------------------------------

// PATH; empty when unset.
std::string pathSetting();
// WAYLAND_DISPLAY and DISPLAY; empty when unset.
std::string waylandDisplaySetting();
std::string displaySetting();
// LC_ALL, else LC_MESSAGES, else LANG (a variable set to "" still wins); empty when none is set.
std::string localeSetting();
// Whether a desktop display is there for a window: DISPLAY or WAYLAND_DISPLAY is not empty.
bool hasDisplaySetting();
// NO_COLOR: set to anything at all.
bool noColorSetting();
// SSL_CERT_FILE as given (callers skip an empty one).
std::optional<std::string> sslCertFileSetting();

// --- Transfers, servers, relay -----------------------------------------------------------------------

// Block size of every transfer: TRANSFER_CHUNK_SIZE, read once. Throws InvalidSettingError when it is
// not a positive whole number.
std::size_t transferChunkSize();
// STATIC_SERVER when set and not empty, else DEFAULT_STATIC_SERVER; trailing slashes dropped; read once.
const std::string& staticServer();
// STATIC_SERVER as given (whether a static server is configured at all).
std::optional<std::string> staticServerOverrideSetting();
// BUILTIN_TUNNEL when set and not empty, else DEFAULT_BUILTIN_TUNNEL.
std::string builtinTunnelSetting();
// TUNNEL_TOKEN_SERVER_URL when set and not empty, else DEFAULT_TUNNEL_TOKEN_SERVER_URL.
std::string tunnelTokenServerUrlSetting();
// Sets TUNNEL_TOKEN_SERVER_URL in the process environment to url when it is set nowhere; true when it did.
bool defaultTunnelTokenServerUrl(const std::string& url);
// FILESHARE_TEST as given: "True" or a base URL points the service clients at a test service.
std::optional<std::string> fileshareTestSetting();
// TUNNEL_RECONNECT_TIMEOUT in seconds; the default when unset, not a whole number or not positive.
std::chrono::seconds tunnelReconnectTimeoutSetting();
// QVN_RELAY_ADDRESS as given ("host:port" the relay's name is routed to; callers skip an empty one).
std::optional<std::string> relayAddressSetting();
// BORE_SECRET as given.
std::optional<std::string> boreSecretSetting();
// READER_FOLDER_COMPRESSION as given ("store" or "deflate" for shared folders).
std::optional<std::string> readerFolderCompressionSetting();
// QVN_AUTH_PASSWORD as given.
std::optional<std::string> authPasswordSetting();
// DISABLE_ADDONS as given: a comma-separated list of addon names.
std::optional<std::string> disabledAddonsSetting();

// --- The desktop window ---------------------------------------------------------------------------

// EXE_PATH: the executable path the window works from (its argument file, its default file).
std::optional<std::string> exePathSetting();
// QVN_GUI_CONSOLE_FILE: a file the window's console area is mirrored to, line by line (for tests).
std::optional<std::string> guiConsoleFileSetting();
// UPLOAD_RESUME_EXPIRATION_DAYS: how long an upload's resume state stays usable; 7 when unset or not
// a positive whole number.
int uploadResumeExpirationDaysSetting();

// --- Uploads -----------------------------------------------------------------------------------------

// The upload tuning variables, read when called (the Upload addon reads them once, when it loads). A
// value that does not parse (as a whole number, or as a real number where the default is real) leaves
// the default.
struct UploadSettings {
  long long queueSize = 3;                     // UPLOAD_DEFAULT_QUEUE_SIZE: smallest chunk queue capacity
  long long maxConcurrentChunks = 8;           // UPLOAD_DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS
  double memoryUsageRatio = 0.5;               // UPLOAD_MEMORY_USAGE_RATIO: share of available memory
  long long minConcurrency = 2;                // UPLOAD_MIN_CONCURRENCY
  long long fallbackConcurrency = 4;           // UPLOAD_FALLBACK_CONCURRENCY: memory unreadable
  long long minChunkSizeMb = 1;                // UPLOAD_MIN_CHUNK_SIZE_MB
  long long maxChunkSizeMb = 256;              // UPLOAD_MAX_CHUNK_SIZE_MB
  long long maxRetriesPerChunk = 5;            // UPLOAD_DEFAULT_MAX_RETRIES_PER_CHUNK: attempts in all
  long long initialRetryDelaySeconds = 1;      // UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS
  long long retryBackoffFactor = 2;            // UPLOAD_DEFAULT_RETRY_BACKOFF_FACTOR
  double retryJitterSeconds = 0.5;             // UPLOAD_DEFAULT_RETRY_JITTER_SECONDS: half-width
  long long chunkUploadTimeoutSeconds = 600;   // UPLOAD_DEFAULT_CHUNK_UPLOAD_TIMEOUT: connect and read
  long long chunkExecutorTimeoutSeconds = 3600;  // UPLOAD_DEFAULT_CHUNK_EXECUTOR_TIMEOUT: one attempt
  long long minStallTimeoutSeconds = 180;      // UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS
  double stallSpeedThresholdMbps = 1.0;        // UPLOAD_DEFAULT_STALL_SPEED_THRESHOLD_MBPS: MiB/s
  long long serverReadyWaitSeconds = 3;        // UPLOAD_DEFAULT_SERVER_READY_WAIT
  long long commitTimeoutSeconds = 60;         // UPLOAD_DEFAULT_COMMIT_TIMEOUT: commit and end
  long long inflightBudgetMb = 384;            // UPLOAD_DEFAULT_INFLIGHT_BUDGET_MB
  bool tls12Workaround = true;                 // UPLOAD_ENABLE_TLS12_WORKAROUND: off only for the integer 0
  long long debugLogFirstChunks = 5;           // UPLOAD_DEBUG_LOG_FIRST_CHUNKS
  int resumeExpirationDays = 7;                // UPLOAD_RESUME_EXPIRATION_DAYS
  // UPLOAD_CHUNK_SIZE (bytes) and UPLOAD_CONCURRENCY: replace the computed values after every bound.
  std::optional<long long> chunkSizeOverride;
  std::optional<long long> concurrencyOverride;
};
UploadSettings uploadSettings();
// UPLOAD_METHOD as given ("pull" in any letter case selects the pull upload).
std::optional<std::string> uploadMethodSetting();

// --- The service -------------------------------------------------------------------------------------

// QVN_ENDORSEMENT_KEY when set and not empty, else DEFAULT_ENDORSEMENT_KEY.
std::string endorsementKeySetting();

// --- Switches: on only when the value is exactly "True" ---------------------------------------------

bool raiseExceptionSetting();                   // RAISE_EXCEPTION
bool guiDebugSetting();                         // GUI_DEBUG
bool uploadNoRetrySetting();                    // UPLOAD_NO_RETRY
bool jsDebugSetting();                          // JS_DEBUG
bool jsLogToServerDebugSetting();               // JS_LOG_TO_SERVER_DEBUG
bool disableWebRTCSetting();                    // DISABLE_WEBRTC
bool disableHTTPFallbackSetting();              // DISABLE_HTTP_FALLBACK
bool webrtcCliSimulateStallSetting();           // WEBRTC_CLI_SIMULATE_STALL
bool webrtcCliSimulateIceFailureSetting();      // WEBRTC_CLI_SIMULATE_ICE_FAILURE
bool webrtcCliSimulateConnectionHangSetting();  // WEBRTC_CLI_SIMULATE_CONNECTION_HANG

// --- The data channel ----------------------------------------------------------------------------------

// WEBRTC_CLI_CONNECTION_TIMEOUT in whole seconds; absent when unset or not a whole number >= 0 (the
// latter logged at debug level).
std::optional<int> webrtcCliConnectionTimeoutSetting();
// WEBRTC_CLI_STALL_AFTER_BYTES; absent when unset or not a whole number >= 0.
std::optional<std::uint64_t> webrtcCliStallAfterBytesSetting();
// WEBRTC_SENDER_COMPLETION_TIMEOUT and WEBRTC_SENDER_OFFER_TIMEOUT in seconds (fractions allowed, at
// most a day); the default when unset, empty or anything but a positive number (logged at debug level).
std::chrono::milliseconds webrtcSenderCompletionTimeoutSetting();
std::chrono::milliseconds webrtcSenderOfferTimeoutSetting();
// WEBRTC_SENDER_MAX_PENDING_OFFERS; absent when unset or not a positive whole number.
std::optional<std::size_t> webrtcSenderMaxPendingOffersSetting();

}  // namespace qvn::kernel
