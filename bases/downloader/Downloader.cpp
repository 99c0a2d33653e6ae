/*
 * Resolves a link, picks a transport and saves the item to a file or standard output.
 * downloadFile() is the entry: extractURLInfo() probes the host, an encryption context is built if
 * the share announces one, and then either the data-channel attempt or httpTransfer() moves the
 * bytes. A failed attempt falls back to HTTP, which continues the same file and the same progress
 * display. That works because outputChoice_, progress_ and credentials_ live in the Downloader;
 * downloadFile() sets the credentials and clears the output choice before anything else runs.
 */
#include "bases/downloader/Downloader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoError.hpp"
#include "bases/downloader/BlockWriter.hpp"
#include "bases/downloader/OutputFile.hpp"
#include "bases/downloader/RemoteFileName.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/BoundedJson.hpp"
#include "bases/util/FormatSize.hpp"

namespace qvn::downloader {

namespace fs = std::filesystem;

namespace {

constexpr const char* HTTP_POSTFIX = "HTTP fallback";

// The log category keeps the name it has always had in debug output.
std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("WebRTCDownloader"); }

// A header value read as a non-negative integer; absent when it is not one.
std::optional<std::uint64_t> headerCount(const HttpHeaders& headers, const std::string& name) {
  // The digit check comes before stoull because stoull would accept "-1" or "12abc". A value of
  // digits alone can still be too large for 64 bits; stoull then throws and the header counts as
  // absent.
  const std::string value(util::asciiTrim(headers.get(name)));
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A failure inside the transfer whose text is wrapped as "HTTP download failed: <text>".
class TransferFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "bytes <first>-<last>/<total>" of a 206 answer; the total is absent when it reads "*".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

std::optional<std::uint64_t> wholeNumber(const std::string& text) {
  // Nineteen digits are the most that always fit: 9999999999999999999 is below the 64-bit maximum
  // of 18446744073709551615, while a twenty-digit number may not be. With that limit stoull below
  // cannot overflow.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

std::optional<ContentRange> parseContentRange(const std::string& value) {
  const std::string text(util::asciiTrim(value));
  if (util::asciiLower(text.substr(0, 6)) != "bytes ") return std::nullopt;
  const auto dash = text.find('-', 6);
  const auto slash = text.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return std::nullopt;
  const auto first = wholeNumber(std::string(util::asciiTrim(text.substr(6, dash - 6))));
  const auto last = wholeNumber(std::string(util::asciiTrim(text.substr(dash + 1, slash - dash - 1))));
  const std::string totalText(util::asciiTrim(text.substr(slash + 1)));
  const auto total = wholeNumber(totalText);
  if (!first || !last || *last < *first || (!total && totalText != "*")) return std::nullopt;
  // Positions count from zero and last is inclusive, so the highest valid last is total - 1:
  // "0-199/200" passes and "0-200/200" does not.
  if (total && *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, total};
}

// Whether a 404 comes from this system (a sharing server, the relay or the service): the share ended.
bool endedShareAnswer(const HttpStatusError& error, const std::string& host, const std::string& serviceDomain) {
  // A 404 alone proves nothing, since an ordinary web server sends it too for a missing page. It
  // counts as an ended share only when a response header or the host name ties the answer to this
  // system.
  if (error.status() != 404) return false;
  const std::string server = error.headers().get("Server");
  return server.rfind("QVN Server/", 0) == 0 || !error.headers().get("QVN-Server").empty() || isRelayHost(host) ||
         isServiceHost(host, serviceDomain);
}

// A 401 or an ended share, in words the user can act on.
void refuseKnownStatus(const HttpStatusError& error, const std::string& host, const std::string& serviceDomain,
                       const std::optional<Credentials>& credentials) {
  // Throws for the statuses it knows and returns normally for the rest, so callers must go on to
  // handle the error themselves after the call. Whether credentials were sent decides between
  // "wrong password" and "password needed".
  if (error.status() == 401) {
    if (credentials) {
      throw DownloadNotice("The password was not accepted (HTTP 401 Unauthorized)",
                           "Check the password given with --auth-password (and the user name of --auth-user, "
                           "default 'qvn').");
    }
    throw DownloadNotice("This share is password-protected (HTTP 401 Unauthorized)",
                         "Give its password with --auth-password PASSWORD, --auth-password - (asks for it) or the "
                         "environment variable QVN_AUTH_PASSWORD; a user name other than 'qvn' with --auth-user.");
  }
  if (endedShareAnswer(error, host, serviceDomain)) {
    throw DownloadNotice("This share has ended (the link answers 404 Not Found)",
                         "The sender has stopped sharing, or its download or time limit was reached. Ask the "
                         "sender for a new link.");
  }
}

[[noreturn]] void failWrite() {
  throw TransferFailure(std::string("Cannot write output file: ") + std::strerror(errno));
}

// Small pieces gather in the stream's buffer of `bufferSize` bytes; a piece at least that large
// (a whole decrypted block) goes to the file directly, since stdio would first copy it into its
// buffer.
void writeAll(std::FILE* file, std::size_t bufferSize, const std::uint8_t* data, std::size_t size) {
  // With a buffer of 100 bytes, a piece of 40 goes through fwrite and a piece of 100 or more goes
  // straight to the descriptor.
  if (size == 0) return;
  if (size < bufferSize) {
    if (std::fwrite(data, 1, size, file) != size) failWrite();
    return;
  }
  // Earlier small pieces may still sit in the stream's buffer. They have to reach the file before
  // the direct write, or the bytes would land out of order.
  if (std::fflush(file) != 0) failWrite();
  const int fd = ::fileno(file);
  while (size > 0) {
    // write() may take only part of the data, so the loop moves on by what was accepted. A call
    // interrupted by a signal before writing anything is repeated with the same data.
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failWrite();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

bool useProgressBar() {
  // The settings may not exist yet when this code is used outside the command-line program. A
  // missing or failing lookup means progress lines instead of a bar, not a failed download.
  try {
    return kernel::SettingsGetter::isConstructed() && kernel::SettingsGetter::getInstance().isCLIMode();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Downloader::Downloader(LoggerCallback loggerCallback, ProgressCallback progressCallback)
    : loggerCallback_(std::move(loggerCallback)), progressCallback_(std::move(progressCallback)) {
  // A configured timeout replaces the member's default; without one the default stays. The value
  // is handed to each data-channel request in downloadFile().
  connectionTimeout_ = kernel::webrtcCliConnectionTimeoutSetting().value_or(connectionTimeout_);
  disableHTTPFallback_ = kernel::disableHTTPFallbackSetting();
  logger()->debug("WebRTC CLI connection timeout: {}s", connectionTimeout_);
}

Downloader::~Downloader() { close(); }

void Downloader::close() { loop_.close(); }

void Downloader::log(const std::string& line) const {
  if (loggerCallback_) {
    loggerCallback_(line);
  } else {
    kernel::flushPrint(line);
  }
}

E2EEClient& Downloader::e2eeClient() {
  if (!e2eeClient_) {
    // Built on first use and kept. Its callbacks capture this and read credentials_ when they are
    // called, so a client made during one download sends the credentials of the next one once
    // downloadFile() has stored them.
    e2eeClient_ = std::make_unique<E2EEClient>(
        [this](const std::string& base, const std::string& path, bool excludeUID, const QueryParams& params) {
          return buildURL(base, path, excludeUID, params);
        },
        [this] { return makeHeaders(credentials_); });
  }
  return *e2eeClient_;
}

// ---------------------------------------------------------------------------------------------
// Headers and URLs

util::HeaderList Downloader::createAuthHeaders(const std::optional<Credentials>& credentials) const {
  if (!credentials) return {};
  // HTTP Basic authentication: user and password joined by a colon and Base64-encoded, so "a" and
  // "b" are sent as the encoding of "a:b". Without credentials the list is empty and no header is
  // sent.
  return {{"Authorization", "Basic " + crypto::base64Encode(credentials->first + ":" + credentials->second)}};
}

util::HeaderList Downloader::makeHeaders(const std::optional<Credentials>& credentials, const util::HeaderList& extra,
                                         bool userAgent) const {
  // The caller's extra headers are applied last, after the authorization and the User-Agent.
  util::HeaderList headers = createAuthHeaders(credentials);
  if (userAgent) setHeader(headers, "User-Agent", USER_AGENT);
  for (const auto& [name, value] : extra) setHeader(headers, name, value);
  return headers;
}

std::string Downloader::buildURL(const std::string& base, const std::string& path, bool excludeUID,
                                 const QueryParams& params) const {
  return buildRouteURL(base, path, excludeUID, params);
}

// ---------------------------------------------------------------------------------------------
// Link resolution and metadata

HttpResponse Downloader::sendHTTPHead(const std::string& url, const util::HeaderList& headers) {
  HttpRequestOptions options;
  options.method = "HEAD";
  options.headers = headers;
  options.connectTimeout = 10;
  options.readTimeout = 10;
  // Redirects are not followed for HEAD, so the headers read here are those of the address asked.
  // Error statuses are raised as exceptions, which extractURLInfo() and httpTransfer() sort by
  // type.
  options.followRedirects = false;
  options.raiseForStatus = true;
  HttpResponse response = httpRequest(url, options);
  // A zero length from this server on HEAD is not taken as the real size. The same address is
  // asked again with GET, this time following redirects, and only the headers are fetched, not the
  // body.
  if (response.headers.get("Server").find("Caddy") != std::string::npos &&
      util::asciiTrim(response.headers.get("Content-Length")) == "0") {
    logger()->debug("Caddy returned Content-Length: 0 for HEAD, retrying with GET");
    options.method = "GET";
    options.followRedirects = true;
    response = httpHeadersOnly(url, options);
  }
  return response;
}

// Decides whether the link is a share or a plain web address. The first probe reads the
// identifying headers of the share's base address. A 401 or an ended share is thrown as a notice,
// a host that was never reached rethrows its network error, and other HTTP failures lead to the
// generic path at the end.
URLInfo Downloader::extractURLInfo(const std::string& url, const std::optional<Credentials>& credentials) {
  const ParsedLink link = parseShareLink(url);
  const util::HeaderList headers = makeHeaders(credentials);
  bool reached = false;  // the host answered the first probe at all
  try {
    const std::string probeURL = stripTrailingSlashes(link.baseURL);
    const HttpResponse probe = sendHTTPHead(probeURL, headers);
    reached = true;
    const std::string server = probe.headers.get("Server");
    const std::string qvnServer = probe.headers.get("QVN-Server");
    std::string mode = probe.headers.get("QVN-Mode");

    const std::string serviceDomain = hostOfURL(kernel::staticServer());
    const bool serviceLink = isServiceHost(link.host, serviceDomain);
    const bool sharingServer = server.rfind("QVN Server/", 0) == 0 || !qvnServer.empty();
    // The second probe is needed only if neither the host nor the headers of the first one
    // identify the system. If /download names no mode either, the exception thrown here is caught
    // below and the link is treated as a plain URL.
    if (!serviceLink && !sharingServer && mode.empty()) {
      mode = sendHTTPHead(probeURL + "/download", headers).headers.get("QVN-Mode");
      if (mode.empty()) throw HttpClientError("Not a Quorvane server");
    }

    URLInfo info;
    info.baseURL = link.baseURL;
    info.uid = link.uid;
    info.supportsWebRTC = true;
    // The identifier in the link decides this without asking the server, and the mode header can
    // afterwards only switch WebRTC off, never on again.
    if (isUploadModeLink(link, serviceDomain)) {
      logger()->info("UID {} is upload mode (starts with '0.'), WebRTC not supported", link.uid);
      info.supportsWebRTC = false;
    }
    // HTTP without P2P rules out a data channel, while a mode naming both keeps it. For example
    // "HTTP+E2EE" gives supportsWebRTC false and e2eeEnabled true.
    if (mode.find("HTTP") != std::string::npos && mode.find("P2P") == std::string::npos) info.supportsWebRTC = false;
    info.e2eeEnabled = mode.find("+E2EE") != std::string::npos;
    info.isUploadMode = mode.find("+Upload") != std::string::npos;
    info.urlFragment = link.fragment;
    return info;
  } catch (const HttpStatusError& error) {
    // Returns only for statuses that say nothing definite about a share; the code then leaves the
    // handler and tries the URL as a plain one.
    refuseKnownStatus(error, hostOfURL(link.baseURL), hostOfURL(kernel::staticServer()), credentials);
    logger()->debug(
        "No /download endpoint found (network error or endpoint doesn't exist), treating as generic HTTP URL: {}",
        error.what());
  } catch (const HttpNetworkError& error) {
    // A host that cannot be reached at all would only say so again to a second probe.
    if (!reached) throw;
    logger()->debug(
        "No /download endpoint found (network error or endpoint doesn't exist), treating as generic HTTP URL: {}",
        error.what());
  } catch (const HttpClientError& error) {
    logger()->debug(
        "No /download endpoint found (network error or endpoint doesn't exist), treating as generic HTTP URL: {}",
        error.what());
  }
  // The original URL, not the parsed base, has to answer before it is accepted as a generic one.
  // An exception from this probe goes to the caller, so an address that fails is not reported as
  // downloadable.
  sendHTTPHead(url, headers);
  URLInfo info;
  info.baseURL = url;
  info.isGenericURL = true;
  return info;
}

RemoteMetadata Downloader::getRemoteMetadata(const std::string& url, const util::HeaderList& headers,
                                             bool isGenericURL) {
  // A generic URL is asked as it stands. For a share the item sits under /download, and trailing
  // slashes are removed first so that the path does not get a double slash.
  const std::string target = isGenericURL ? url : stripTrailingSlashes(url) + "/download";
  const HttpResponse response = sendHTTPHead(target, headers);
  RemoteMetadata meta;
  const auto length = headerCount(response.headers, "Content-Length");
  // A Content-Length of zero is not trusted over QVN-FileSize: with lengths 0 and 5000 the size is
  // 5000. If neither gives a number the size is 0, which httpTransfer() reads as "unknown" for
  // generic URLs and as an empty item for shares.
  if (length && *length > 0) {
    meta.size = *length;
  } else {
    meta.size = headerCount(response.headers, "QVN-FileSize").value_or(0);
  }
  const bool hasDisposition = response.headers.has("Content-Disposition");
  // A plain web server often sends no Content-Disposition, so the name comes from the URL path. A
  // share without the header gets the fixed name download.bin from the default value.
  if (isGenericURL && !hasDisposition) {
    meta.name = nameFromURLPath(url);
  } else {
    meta.name =
        parseContentDispositionName(response.headers.get("Content-Disposition", "attachment; filename=download.bin"));
  }
  return meta;
}

fs::path Downloader::resolveOutputPath(const std::optional<std::string>& outputPath, const std::string& name) const {
  // The name is already reduced to one path component, so it stays inside the chosen directory.
  const std::string safeName = safeFileName(name);
  // Without a chosen path the file goes to the current directory. A chosen path that is an
  // existing directory gets the item's name inside it; any other path, including one that does not
  // exist, is taken as the file name itself.
  if (!outputPath || outputPath->empty()) return fs::path(safeName);
  const fs::path output(*outputPath);
  std::error_code error;
  if (fs::is_directory(output, error)) return output / safeName;
  return output;
}

fs::path Downloader::chooseOutputPath(const std::optional<std::string>& outputPath, const std::string& name,
                                      bool resume) {
  // The first choice holds for the whole download. If the data-channel attempt picked a free name
  // and then failed, the HTTP fallback must find that same partial file and not choose again.
  if (outputChoice_) return *outputChoice_;
  fs::path path = resolveOutputPath(outputPath, name);
  std::error_code error;
  const bool serverNamed = !outputPath || outputPath->empty() || fs::is_directory(fs::path(*outputPath), error);
  // Only a name that came from the remote side is changed to avoid an existing file. A file name
  // given by the user is kept, and handleResumeLogic() replaces what is there; when resuming, the
  // existing file is the one wanted.
  if (!resume && serverNamed && pathTaken(path)) {
    path = freePathBeside(path);
    logger()->debug("Name taken, saving as {}", path.string());
  }
  outputChoice_ = path;
  return path;
}

// Prepares the target and returns the byte position to start from: 0 for a new or replaced file,
// otherwise the length of the existing one. That length may equal or exceed size, so the caller
// has to compare them before transferring.
std::uint64_t Downloader::handleResumeLogic(const fs::path& path, std::uint64_t size, bool allowResume) {
  std::error_code error;
  if (!pathTaken(path)) return 0;
  // Appending follows a link and would change the file it points to, so a resume stops here. The
  // overwrite branch below has no such need, because fs::remove deletes the link itself and not
  // its target.
  if (allowResume && fs::is_symlink(fs::symlink_status(path, error))) {
    throw DownloadError("Refusing to resume " + path.string() +
                        ": it is a symbolic link (remove it or choose another name with -o)");
  }
  if (allowResume) {
    const std::uint64_t existing = fs::file_size(path);
    if (existing > 0 && existing < size) logger()->debug("Resuming from {} / {}", existing, size);
    return existing;
  }
  logger()->debug("Overwriting existing file: {}", path.string());
  fs::remove(path);
  return 0;
}

JSONReply Downloader::sendHTTPRequest(const std::string& url, const std::string& method,
                                      const std::optional<nlohmann::json>& data,
                                      const std::optional<util::HeaderList>& headers, double timeout) {
  HttpRequestOptions options;
  options.method = method;
  options.headers = headers.value_or(util::HeaderList{});
  options.connectTimeout = timeout;
  options.readTimeout = timeout;
  bool jsonBody = false;
  // A POST always carries the JSON content type, even when the body is empty. Other methods except
  // GET send a body only if data was given, and GET ignores data.
  if (method == "POST") {
    setHeader(options.headers, "Content-Type", "application/json");
    options.body = data ? data->dump() : std::string();
    jsonBody = true;
  } else if (method != "GET" && data) {
    setHeader(options.headers, "Content-Type", "application/json");
    options.body = data->dump();
    jsonBody = true;
  }
  const HttpResponse response = httpRequest(url, options);
  // A 404 is an answer here, not an error: the caller gets no body and the status to judge by.
  // Statuses from 400 upwards other than 404 are thrown.
  if (response.status == 204 || response.status == 404) return {std::nullopt, response.status};
  if (response.status >= 400) throw HttpStatusError(response.status, url);
  if (method == "GET" || jsonBody) {
    // The reply is parsed for GET and for requests that sent JSON. Text that does not parse is not
    // an error; it falls through and is returned as a JSON string, so a plain "ok" arrives as that
    // string.
    auto parsed = util::parseBoundedJsonOrDiscarded(response.body);
    if (!parsed.is_discarded()) return {std::move(parsed), response.status};
  }
  return {nlohmann::json(response.body), response.status};
}

// ---------------------------------------------------------------------------------------------
// Progress

DownloadProgress& Downloader::ensureProgress(std::uint64_t size, const std::string& description,
                                             std::uint64_t resumePosition) {
  // An open reporter is reused, so a fallback continues the display of the attempt before it. Its
  // total stays as it was built, whatever size is passed now, and its position moves only forward.
  if (progress_) {
    progress_->setDescription(description);
    if (resumePosition > progress_->transferred()) progress_->advanceTo(resumePosition);
    return *progress_;
  }
  progress_ = std::make_unique<DownloadProgress>(
      size, [this](const std::string& line) { log(line); }, useProgressBar() && !quiet_);
  progress_->setDescription(description);
  if (resumePosition > 0) progress_->advanceTo(resumePosition);
  return *progress_;
}

void Downloader::updateProgressStatus(const std::string& description) {
  if (progress_) progress_->setDescription(description);
}

void Downloader::finishProgress(bool complete) {
  if (!progress_) return;
  progress_->finish(complete);
  // Dropping the reporter lets the next ensureProgress() build one with a new total. Pointers
  // taken from progress_ must not be used after this call.
  progress_.reset();
}

std::string Downloader::finishAlreadyComplete(std::uint64_t size, std::uint64_t position, const fs::path& path,
                                              DownloadProgress* sharedProgress) {
  // An empty item is still a file, as every other client saves it.
  if (path != "-" && !pathTaken(path)) openOutputFile(path, true);
  DownloadProgress& reporter = sharedProgress ? *sharedProgress : ensureProgress(size, STATUS_FILE_COMPLETE, position);
  reporter.setDescription(STATUS_FILE_COMPLETE);
  reporter.update(size, true, HTTP_POSTFIX);
  // The downloader's own reporter must also be released, which only finishProgress() does. A
  // reporter from elsewhere is just closed, as its owner still holds it.
  if (&reporter == progress_.get()) {
    finishProgress(true);
  } else {
    reporter.finish(true);
  }
  logger()->debug("File already downloaded: {}", path.string());
  return path.string();
}

// ---------------------------------------------------------------------------------------------
// HTTP transfer

std::string Downloader::downloadViaHTTP(const std::string& url, const std::optional<std::string>& outputPath,
                                        const std::optional<Credentials>& credentials, DownloadProgress* sharedProgress,
                                        bool resume, bool forceResume, const std::optional<e2ee::E2EEContext>& e2ee,
                                        const std::optional<URLInfo>& urlInfo) {
  // Callers that have already resolved the link pass the result, which spares the probes. Without
  // it the link is resolved here.
  const URLInfo info = urlInfo ? *urlInfo : extractURLInfo(url, credentials);
  return httpTransfer(url, outputPath, credentials, sharedProgress, forceResume || resume, e2ee, info);
}

// Runs in a fixed order: metadata, output path, resume position, then the stream, whose header
// callback checks the answer and opens the file before the body callback writes. A shared reporter
// is left open for its owner after a transfer, while a private one is finished on each way out.
// Failures reach the caller as DownloadError; an interrupt passes through unchanged.
std::string Downloader::httpTransfer(const std::string& url, const std::optional<std::string>& outputPath,
                                     const std::optional<Credentials>& credentials, DownloadProgress* sharedProgress,
                                     bool allowResume, const std::optional<e2ee::E2EEContext>& e2ee,
                                     const URLInfo& info) {
  const std::string dataURL = info.isGenericURL ? info.baseURL : stripTrailingSlashes(info.baseURL) + "/download";
  const bool toStdout = outputPath && *outputPath == "-";

  if (sharedProgress) sharedProgress->setDescription(STATUS_METADATA);
  RemoteMetadata meta;
  try {
    meta = getRemoteMetadata(info.isGenericURL ? url : info.baseURL, makeHeaders(credentials), info.isGenericURL);
  } catch (const kernel::UserInterrupt&) {
    // Rethrown ahead of the general handler, so that Ctrl+C is not turned into a metadata error.
    throw;
  } catch (const HttpStatusError& error) {
    // For a 401 the call always throws, so the lines after it deal with the other statuses.
    if (error.status() == 401)
      refuseKnownStatus(error, hostOfURL(dataURL), hostOfURL(kernel::staticServer()), credentials);
    if (error.status() == 404) throw DownloadError("File not found or expired");
    throw DownloadError("Failed to get file metadata: HTTP " + std::to_string(error.status()));
  } catch (const std::exception& error) {
    throw DownloadError(std::string("Failed to get file metadata: ") + error.what());
  }
  std::uint64_t size = meta.size;

  const fs::path output = toStdout ? fs::path("-") : chooseOutputPath(outputPath, meta.name, allowResume);
  std::uint64_t position = toStdout ? 0 : handleResumeLogic(output, size, allowResume);
  // With blocks of 65536 bytes and 200000 bytes on disk, 3392 bytes belong to an unfinished block,
  // so the file is cut to 196608. The check on position < size leaves a complete file alone, whose
  // last block may well be shorter than the others.
  if (e2ee && e2ee->chunkSize > 0 && position < size && position % e2ee->chunkSize != 0) {
    // Decryption restarts on a block boundary; drop the partial block a broken run left behind.
    const std::uint64_t aligned = position - position % e2ee->chunkSize;
    logger()->debug("Trimming partial encrypted block: resuming from {} instead of {}", aligned, position);
    fs::resize_file(output, aligned);
    position = aligned;
  }

  // Only a generic URL can have an unknown size; a share that reports 0 is an empty item and is
  // finished right below without a transfer.
  const bool sizeUnknown = info.isGenericURL && size == 0;
  if (!info.isGenericURL && position > size) {
    // A file longer than the item cannot be a part of it; appending or keeping it would both be wrong.
    throw DownloadError("The existing file " + output.string() + " is larger than the remote item (" +
                        std::to_string(position) + " > " + std::to_string(size) +
                        " bytes), so it is not a partial download of it; download it again without --resume");
  }
  // A generic URL with a known size also ends here when the local file is longer than that, since
  // the check above applies to shares only.
  if (!sizeUnknown && position >= size) return finishAlreadyComplete(size, position, output, sharedProgress);

  DownloadProgress* reporter = nullptr;
  if (!sharedProgress && position > 0) {
    log("Resuming download from " + util::formatSize(position) + " / " + util::formatSize(size));
  }
  if (sharedProgress) {
    sharedProgress->setDescription(STATUS_HTTP_DOWNLOAD);
    sharedProgress->advanceTo(position);
    reporter = sharedProgress;
  } else {
    reporter = &ensureProgress(size, STATUS_HTTP_DOWNLOAD, position);
  }

  util::HeaderList headers = makeHeaders(credentials);
  // An open range from the first missing byte: with 1000 bytes on disk the header asks for
  // "bytes=1000-". The decryptor is started at the same position, so both must use the trimmed
  // value.
  if (position > 0) setHeader(headers, "Range", "bytes=" + std::to_string(position) + "-");
  std::unique_ptr<e2ee::HTTPStreamDecryptor> decryptor;
  if (e2ee) decryptor = e2eeClient().createHTTPDecryptor(*e2ee, position);

  const std::size_t pieceSize = kernel::transferChunkSize();
  std::uint64_t total = position;
  // The end of the item as announced; the body is never written beyond it.
  std::optional<std::uint64_t> limit;
  if (!sizeUnknown) limit = size;
  // Counts received bytes, whereas total counts those passed on for writing. With decryption the
  // two differ, because a block is handed over only once the decryptor has it ready.
  std::uint64_t bodyEnd = position;  // position plus the body bytes accepted so far
  OutputFile file;
  std::vector<char> fileBuffer;
  // Decrypted blocks are written on a thread of their own while the next one arrives.
  std::unique_ptr<BlockWriter> writer;
  const e2ee::HTTPStreamDecryptor::BlockHandover writePlain = [&](std::unique_ptr<std::uint8_t[]>& block,
                                                                  std::size_t length) {
    // The lambda refers to writer, which is still empty at this point. The header callback creates
    // it before any body data arrives.
    writer->submit(block, length);
    total += length;
  };
  auto writePiece = [&](const char* data, std::size_t length) {
    if (decryptor) {
      decryptor->processChunkInto(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data), length), writePlain);
    } else {
      writeAll(file.get(), fileBuffer.size(), reinterpret_cast<const std::uint8_t*>(data), length);
      total += length;
    }
    reporter->update(total, false, HTTP_POSTFIX);
  };

  HttpRequestOptions options;
  options.headers = headers;
  options.connectTimeout = 10;
  options.readTimeout = 30;
  options.followRedirects = true;
  try {
    httpStream(
        dataURL, options,
        [&](long status, const HttpHeaders& responseHeaders) {
          if (status != 200 && status != 206) throw TransferFailure("HTTP download failed: " + std::to_string(status));
          // A 200 answer carries the item from its first byte. Appending that to a partial file
          // would duplicate the beginning, so a resume accepts 206 only.
          if (position > 0 && status != 206) throw TransferFailure("Server does not support resume");
          if (status == 206) {
            // Only the range asked for may be appended: a server that answers another one (or
            // another item's total) would leave a file that is silently wrong.
            const std::string raw = responseHeaders.get("Content-Range");
            const auto range = parseContentRange(raw);
            if (!range) {
              throw TransferFailure("Server answered a range request without a valid Content-Range ('" + raw +
                                    "'); nothing was written");
            }
            if (range->first != position) {
              throw TransferFailure("Server sent bytes from " + std::to_string(range->first) + " when bytes from " +
                                    std::to_string(position) + " were asked for; nothing was written");
            }
            // The totals can be compared only if both are known. When the size was unknown so far,
            // the total of the range becomes the limit for the body.
            if (range->total && limit && *range->total != *limit) {
              throw TransferFailure("Server's Content-Range total " + std::to_string(*range->total) +
                                    " differs from the announced size " + std::to_string(*limit) +
                                    "; nothing was written");
            }
            if (range->total && !limit) limit = *range->total;
          }
          if (sizeUnknown) {
            std::optional<std::uint64_t> announced = limit;
            if (!announced) {
              // Content-Length covers only the bytes still to come, so the position is added: 1000
              // bytes on disk and a length of 500 make an item of 1500.
              if (const auto length = headerCount(responseHeaders, "Content-Length")) announced = position + *length;
            }
            if (announced) {
              size = *announced;
              limit = size;
              // The private reporter was built with a total of 0, and a total cannot be changed
              // later. It is closed and replaced by one that knows the size; a shared reporter
              // belongs to the caller and stays.
              if (!sharedProgress) {
                finishProgress(false);
                reporter = &ensureProgress(size, STATUS_HTTP_DOWNLOAD, position);
              }
            }
          }
          if (toStdout) {
            // The stream gets a duplicate descriptor, so closing it at the end leaves contentFd_
            // open.
            const int fd = ::dup(contentFd_);
            if (fd >= 0) file.reset(::fdopen(fd, "wb"));
            if (!file) throw TransferFailure(std::string("Cannot write to standard output: ") + std::strerror(errno));
          } else {
            // The file is opened only after the checks above, so a refused answer does not touch
            // its contents. The flag tells whether earlier bytes are to be kept.
            file = openOutputFile(output, position > 0);
          }
          fileBuffer.resize(pieceSize);
          // The buffer must be set before the first write. The stream uses fileBuffer's memory
          // until it is closed, and fileBuffer, being declared after file, is destroyed first;
          // this is why each way out resets file explicitly.
          std::setvbuf(file.get(), fileBuffer.data(), _IOFBF, fileBuffer.size());
          if (decryptor) {
            writer =
                std::make_unique<BlockWriter>(decryptor->chunkSize(), [&](const std::uint8_t* data, std::size_t size) {
                  writeAll(file.get(), fileBuffer.size(), data, size);
                });
          }
        },
        [&](const char* data, std::size_t length) {
          std::size_t accepted = length;
          // With a limit of 1000, 990 bytes accepted and 30 arriving, 10 are written and the
          // surplus then raises the error. What was announced is thus still saved.
          if (limit && bodyEnd + length > *limit) accepted = static_cast<std::size_t>(*limit - bodyEnd);
          // Pieces are as large as the stream's buffer, so full ones skip it in writeAll(). With a
          // piece size of 100, a run of 250 bytes is written as 100, 100 and 50, and only the last
          // is buffered.
          for (std::size_t offset = 0; offset < accepted; offset += pieceSize) {
            writePiece(data + offset, std::min(pieceSize, accepted - offset));
          }
          bodyEnd += accepted;
          if (accepted < length) {
            throw TransferFailure("Server sent more than the announced " + std::to_string(*limit) +
                                  " bytes; the download was stopped there");
          }
        });
    // No file means that the header callback never got as far as opening one.
    if (!file) throw TransferFailure("Empty response");
    if (decryptor) {
      const std::uint64_t before = total;
      // The last block may be incomplete when the body ends, so the decryptor is asked for what it
      // still holds. The writer must then finish before the file is flushed, closed and measured.
      decryptor->flushInto(writePlain);
      writer->drain();
      writer.reset();
      if (total != before) reporter->update(total, false, HTTP_POSTFIX);
    }
    if (std::fflush(file.get()) != 0)
      throw TransferFailure(std::string("Cannot write output file: ") + std::strerror(errno));
    file.reset();
  } catch (const kernel::UserInterrupt&) {
    // The writer goes first, because its callback writes through the file's stream.
    writer.reset();
    file.reset();
    if (!sharedProgress) finishProgress(false);
    throw;
  } catch (const HttpNetworkError& error) {
    writer.reset();
    file.reset();
    if (!sharedProgress) finishProgress(false);
    throw DownloadError(std::string("Network error during HTTP download: ") + error.what());
  } catch (const std::exception& error) {
    writer.reset();
    file.reset();
    if (!sharedProgress) finishProgress(false);
    throw DownloadError(std::string("HTTP download failed: ") + error.what());
  }

  // The length is taken from the file itself, so it includes the part kept from an earlier run.
  // Standard output cannot be measured, and the count of bytes passed on is used instead.
  const std::uint64_t onDisk = toStdout ? total : fs::file_size(output);
  if (!info.isGenericURL && onDisk != size) {
    if (!sharedProgress) finishProgress(false);
    throw DownloadError("Download incomplete: " + std::to_string(onDisk) + " != " + std::to_string(size) + " bytes");
  }
  reporter->update(onDisk, true, HTTP_POSTFIX);
  if (!sharedProgress) finishProgress(true);
  logger()->debug("HTTP download completed: {}", output.string());
  return output.string();
}

// ---------------------------------------------------------------------------------------------
// Top-level flow

crypto::Bytes Downloader::getUploadModeEncryptionKey(const std::string& fragment) {
  // Tries the key in the link first and asks the user if it is absent, does not decode or has the
  // wrong length. A bad key in the link is therefore only logged, while a bad typed key ends the
  // download.
  const std::string fromLink(util::asciiTrim(fragment));
  if (!fromLink.empty()) {
    try {
      crypto::Bytes key = crypto::base64Decode(fromLink);
      // The length is checked on the decoded bytes: 32 bytes make 44 Base64 characters with
      // padding.
      if (key.size() == 32) {
        logger()->debug("Using encryption key from URL fragment");
        return key;
      }
      logger()->warn("Key from URL fragment has invalid length: {} bytes (expected 32)", key.size());
    } catch (const crypto::CryptoError& error) {
      logger()->warn("Failed to decode key from URL fragment: {}", error.what());
    }
  }
  log("\n⚠️  This file is encrypted. Please enter the encryption key:");
  log("(The key should be provided by the person who shared this file)\n");
  std::optional<std::string> answer;
  try {
    answer = readLine("Encryption key: ");
  } catch (const kernel::UserInterrupt&) {
    // Ctrl+C at the prompt counts as declining to give a key and becomes an ordinary download
    // error.
    throw DownloadError("Download cancelled by user");
  }
  // End of input and an empty line are handled alike: both leave no text, and the download stops.
  const std::string typed(util::asciiTrim(answer.value_or("")));
  if (typed.empty()) throw DownloadError("Invalid encryption key: Encryption key is required to download this file");
  crypto::Bytes key;
  try {
    key = crypto::base64Decode(typed);
  } catch (const crypto::CryptoError& error) {
    throw DownloadError(std::string("Invalid encryption key: ") + error.what());
  }
  if (key.size() != 32) {
    throw DownloadError("Invalid encryption key: Invalid key length: " + std::to_string(key.size()) +
                        " bytes (expected 32 bytes for AES-256)");
  }
  return key;
}

std::optional<std::string> Downloader::readLine(const std::string& prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  std::string line;
  for (;;) {
    // Waiting on the interrupt descriptor as well lets Ctrl+C end the prompt at once instead of
    // after a key press. The timeout of 200 milliseconds makes sure the flag is looked at
    // regularly in any case.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {kernel::interruptFd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, 200);
    kernel::throwIfInterrupted();
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // A hangup or error also counts as readable, so that read() can report the end of input;
    // without these flags a closed pipe would keep the loop waiting.
    if (ready == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char c;
    // One byte at a time, so nothing after the newline is taken from standard input.
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // Text without a final newline is still returned; only an end with nothing typed gives no
    // value.
    if (got <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// ---------------------------------------------------------------------------------------------
// The data-channel attempt and its fallback

// What one attempt may use of this downloader; it lives for the attempt only.
class Downloader::AttemptContext : public DataChannelContext {
 public:
  AttemptContext(Downloader& downloader, DataChannelRequest request)
      : d_(downloader), request_(std::move(request)), authHeaders_(d_.createAuthHeaders(request_.credentials)) {}

  const util::HeaderList& authHeaders() const override { return authHeaders_; }
  std::string routeURL(const std::string& route, const QueryParams& params) const override {
    return d_.buildURL(request_.urlInfo.baseURL, route, false, params);
  }
  JSONReply sendJSON(const std::string& url, const std::string& method, const std::optional<nlohmann::json>& body,
                     double timeout) override {
    // Requests of the attempt carry the authorization header alone, without the User-Agent that
    // makeHeaders() adds.
    return d_.sendHTTPRequest(url, method, body, authHeaders_, timeout);
  }
  RemoteMetadata remoteMetadata() override {
    return d_.getRemoteMetadata(request_.urlInfo.baseURL, authHeaders_, false);
  }
  fs::path chooseOutputPath(const std::string& name) override {
    return d_.chooseOutputPath(request_.outputPath, name, request_.resume);
  }
  std::uint64_t resumePosition(const fs::path& path, std::uint64_t size) override {
    return d_.handleResumeLogic(path, size, request_.resume);
  }
  std::string finishAlreadyComplete(std::uint64_t size, std::uint64_t position, const fs::path& path) override {
    // No shared reporter is passed, so the downloader's own one is used and released.
    return d_.finishAlreadyComplete(size, position, path, nullptr);
  }
  void log(const std::string& line) override { d_.log(line); }
  DownloaderLoop& loop() override { return d_.loop_; }

  void startProgress(std::uint64_t size, const std::string& status, std::uint64_t position) override {
    d_.ensureProgress(size, status, position);
  }
  void setProgressStatus(const std::string& status) override { d_.updateProgressStatus(status); }
  void progressLine(const std::string& line) override {
    // The reporter exists only between startProgress() and finishProgress(); outside that span
    // progress calls are dropped.
    if (d_.progress_) d_.progress_->write(line);
  }
  void updateProgress(std::uint64_t received, bool complete, const std::string& postfix) override {
    if (d_.progress_) d_.progress_->update(received, complete, postfix);
  }
  void reportReceived(std::uint64_t received, std::uint64_t total) override {
    if (d_.progressCallback_) d_.progressCallback_(received, total);
  }
  void finishProgress(bool complete) override { d_.finishProgress(complete); }

 private:
  Downloader& d_;
  // An own copy, since the context outlives the call that created it. It must be declared before
  // authHeaders_, whose initializer reads the credentials from it.
  DataChannelRequest request_;
  util::HeaderList authHeaders_;
};

std::string Downloader::downloadWithFallback(const DataChannelRequest& request) {
  // Kept until the next download: a receiver thread left running after a bounded wait may still use it.
  attemptContext_ = std::make_unique<AttemptContext>(*this, request);
  try {
    return attempt_->download(request, *attemptContext_);
  } catch (const kernel::UserInterrupt&) {
    // A failure while closing the display is only logged, so that it cannot replace the interrupt
    // being rethrown.
    try {
      finishProgress(false);
    } catch (const std::exception& error) {
      logger()->debug("Error finishing progress bar after Ctrl+C: {}", error.what());
    }
    throw;
  } catch (const std::exception& error) {
    return fallbackToHTTP(request, error);
  }
}

std::string Downloader::fallbackToHTTP(const DataChannelRequest& request, const std::exception& attemptError) {
  if (disableHTTPFallback_) {
    logger()->debug("HTTP fallback disabled via DISABLE_HTTP_FALLBACK - re-raising WebRTC error");
    try {
      finishProgress(false);
    } catch (const std::exception& error) {
      logger()->debug("Error closing progress: {}", error.what());
    }
    throw DownloadError(attemptError.what());
  }
  // The attempt's reporter is still open if it failed midway. If it failed before starting one,
  // the size is fetched here so that a reporter can be built for the fallback.
  DownloadProgress* shared = progress_.get();
  if (shared) {
    shared->setDescription(STATUS_HTTP_FALLBACK);
  } else {
    const RemoteMetadata meta =
        getRemoteMetadata(request.urlInfo.baseURL, createAuthHeaders(request.credentials), false);
    shared = &ensureProgress(meta.size, STATUS_HTTP_FALLBACK, 0);
  }
  try {
    // Resuming is forced, whatever the user chose, so that the bytes the attempt has already saved
    // are continued and not deleted.
    std::string path = downloadViaHTTP(request.url, request.outputPath, request.credentials, shared, request.resume,
                                       true, request.e2ee, request.urlInfo);
    // Does nothing when the transfer found the file complete, as the reporter has then already
    // been released.
    finishProgress(true);
    return path;
  } catch (const kernel::UserInterrupt&) {
    finishProgress(false);
    throw;
  } catch (const std::exception& httpError) {
    finishProgress(false);
    throw DownloadError(std::string("Both WebRTC and HTTP downloads failed. WebRTC: ") + attemptError.what() +
                        ". HTTP: " + httpError.what());
  }
}

std::string Downloader::downloadFile(const std::string& url, const std::optional<std::string>& outputPath,
                                     const std::optional<Credentials>& credentials, bool resume) {
  // Stored for the callbacks of the encryption client, which take no credentials of their own.
  credentials_ = credentials;
  outputChoice_.reset();
  const bool toStdout = outputPath && *outputPath == "-";
  // Bytes already on standard output cannot be taken back, so there is nothing to resume there.
  if (toStdout && resume) throw DownloadError("--resume cannot be used with -o - (standard output)");
  URLInfo info;
  try {
    info = extractURLInfo(url, credentials);
  } catch (const kernel::UserInterrupt&) {
    throw;
  } catch (const HttpNetworkError& error) {
    throw DownloadError(error.what());
  } catch (const HttpClientError& error) {
    throw DownloadError(std::string("Invalid download URL: ") + error.what());
  } catch (const std::invalid_argument& error) {
    throw DownloadError(std::string("Invalid download URL: ") + error.what());
  }

  if (info.isGenericURL) {
    log("⚠️  This is not a Quorvane URL, downloading directly via HTTP (like wget)...");
    return downloadViaHTTP(url, outputPath, credentials, nullptr, resume, false, std::nullopt, info);
  }

  std::optional<e2ee::E2EEContext> e2ee;
  if (info.e2eeEnabled) {
    log("🔒 End-to-end encryption detected");
    std::optional<crypto::Bytes> key;
    // A live link with a fragment carries its key; it is then never exchanged over the network.
    const bool keyInLink = !info.isUploadMode && !util::asciiTrim(info.urlFragment).empty();
    if (info.isUploadMode || keyInLink) key = getUploadModeEncryptionKey(info.urlFragment);
    bool asked = false;
    e2ee = e2eeClient().buildE2EEContext(info.baseURL, info.isUploadMode, key, [this, &asked] {
      asked = true;
      return getUploadModeEncryptionKey("");
    });
    if (!e2ee) {
      // The mode header announced encryption: without the key material the bytes are ciphertext, and
      // saving them as the file would turn a stripped manifest into a silent downgrade.
      throw DownloadError(
          "The share announced end-to-end encryption but its encryption data is missing or "
          "malformed (" +
          e2eeClient().manifestProblem() + "); nothing was saved");
    }
    // Printed only if a key came from the link or the user; for one obtained otherwise the user
    // has nothing to confirm.
    if (key || asked) log("✓ Encryption key verified successfully");
  }

  // Standard output cannot take the partial bytes of a WebRTC attempt back for the fallback.
  const bool useWebRTC = info.supportsWebRTC && !kernel::disableWebRTCSetting() && attempt_ && !toStdout;
  if (!useWebRTC) {
    log("WebRTC not supported, using HTTP download...");
    return downloadViaHTTP(url, outputPath, credentials, nullptr, resume, false, e2ee, info);
  }
  log("Attempting WebRTC download...");
  // The request carries the encryption context and the resolved link, so that the fallback needs
  // neither to probe the host nor to ask for the key again.
  return downloadWithFallback(DataChannelRequest{url, outputPath, credentials, resume, e2ee, info, connectionTimeout_});
}

}  // namespace qvn::downloader
