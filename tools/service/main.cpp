// qvn-service --listen HOST:PORT --public-url URL --data-dir DIR [--database postgresql://...]
//             [--cert F --key F] [--smtp URL --mail-from A]
//             [--relay NAME[=MAXSIZE]]... [--tunnel-token-lifetime S]
//             [--quota SIZE --max-item-size SIZE --chunk-method post|put --pull-hosts HOSTS ...]
// qvn-service rotate-server-key --data-dir DIR [--database postgresql://...]
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/Hex.hpp"
#include "tools/service/AccountService.hpp"
#include "tools/service/FaultSwitches.hpp"
#include "tools/service/FileText.hpp"
#include "tools/service/HttpServer.hpp"
#include "tools/service/ItemRoutes.hpp"
#include "tools/service/KeyRing.hpp"
#include "tools/service/LocalItemStorage.hpp"
#include "tools/service/Mailer.hpp"
#include "tools/service/NumberText.hpp"
#include "tools/service/PostgresStore.hpp"
#include "tools/service/S3ItemStorage.hpp"
#include "tools/service/SecretFiles.hpp"
#include "tools/service/SqliteStore.hpp"
#include "tools/service/TunnelService.hpp"
#include "tools/service/UploadService.hpp"

namespace {

using namespace qvn::service;

// The host is held without the brackets of an IPv6 literal; serve puts them back for display.
struct Endpoint {
  std::string host;
  unsigned port = 0;
};

std::optional<Endpoint> parseListen(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = text.substr(colon + 1);
  auto value = decimalNumber<unsigned>(port);
  if (!value || *value > 65535 || host.empty()) return std::nullopt;
  return Endpoint{host, *value};
}

std::string readFile(const std::string& path) {
  auto text = readFileText(path);
  if (!text) throw std::runtime_error("Cannot read " + path);
  return *text;
}

// Creates the directory when needed and proves it writable, so the service fails before it listens.
void prepareDataDir(const std::string& dir) {
  // Creates one level, for the owner only; the parent must exist. EEXIST is no failure yet, as the
  // stat below tells a directory from a file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create the data directory " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("The data directory " + dir + " is not a directory");
  // Tries a real write, which also notices a read-only file system, and removes the file
  // afterwards.
  std::string probe = dir + "/.write-probe";
  try {
    writePrivateFile(probe, "ok\n");
  } catch (const std::exception&) {
    throw std::runtime_error("The data directory " + dir + " is not writable");
  }
  ::unlink(probe.c_str());
}

// A random 32-byte key (base64) kept by the store, made by the first instance: the page tokens'
// and the upload contexts' keys are shared like the key pairs, so that what one instance handed
// out another accepts.
std::string loadOrCreateKey(Store& store, const std::string& name) {
  if (auto key = store.findSecret(name)) return *key;
  return store.ensureSecret(name, qvn::crypto::base64Encode(qvn::crypto::CryptoInterface().randomBytes(32)));
}

// SQLite in the data directory unless --database names a PostgreSQL database.
std::unique_ptr<Store> openStore(const std::string& database, const std::string& dataDir, unsigned threads) {
  if (database.empty()) return std::make_unique<SqliteStore>(dataDir + "/service.sqlite3");
  return std::make_unique<PostgresStore>(database, threads);
}

// Clients need the endorsement key to trust this service's vouchers; it is public.
void writeEndorsementPublic(const std::string& dataDir, const KeyRing& keys) {
  std::string pub = dataDir + "/endorsement.pub";
  std::ofstream out(pub, std::ios::trunc);
  out << keys.endorsement().publicKey << "\n";
  if (!out.flush()) throw std::runtime_error("Cannot write " + pub);
  ::chmod(pub.c_str(), 0644);
}

// Logs to stderr, which leaves stdout to the "listening" line and the rotated key. Messages below
// info may wait in the buffer until a higher one flushes them.
std::shared_ptr<spdlog::logger> makeLogger(const std::string& level) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto log = std::make_shared<spdlog::logger>("service", sink);
  log->set_pattern("ts=%Y-%m-%dT%H:%M:%S.%eZ level=%l %v", spdlog::pattern_time_type::utc);
  log->set_level(spdlog::level::from_str(level));
  log->flush_on(spdlog::level::info);
  return log;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(qvn::util::asciiLower(item));
  }
  return items;
}

// The page files: an installed service finds them beside its binary, a build in the source tree.
std::string defaultStaticDir() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    std::string exe(self, static_cast<std::size_t>(n));
    std::string installed = exe.substr(0, exe.rfind('/')) + "/../share/quorvane/static";
    struct stat st {};
    if (::stat((installed + "/item.html").c_str(), &st) == 0) return installed;
  }
  return QVN_SERVICE_STATIC_DIR;
}

// Where items go: the data directory unless --storage names an S3 bucket.
struct StorageOptions {
  std::string url;  // empty: local; s3://bucket[/prefix]
  S3StorageOptions s3;
  std::string secretKeyFile;
};

std::unique_ptr<ItemStorage> makeStorage(const StorageOptions& options, const std::string& itemsDir,
                                         spdlog::logger& log) {
  if (options.url.empty()) {
    log.info("event=storage kind=local dir={}", itemsDir);
    return std::make_unique<LocalItemStorage>(itemsDir);
  }
  const auto& s3 = options.s3;
  // Only lengths of the credentials are logged.
  log.info(
      "event=storage kind=s3 endpoint={} bucket={} prefix={} region={} access_key_length={} "
      "secret_key_length={} downloads={}",
      s3.location.endpoint, s3.location.bucket, s3.keyPrefix, s3.location.region,
      s3.location.credentials.accessKeyId.size(), s3.location.credentials.secretAccessKey.size(),
      s3.redirectDownloads ? "redirect" : "stream");
  return std::make_unique<S3ItemStorage>(s3);
}

struct UploadOptions {
  StorageOptions storage;
  UploadConfig config;
  std::string staticDir;
  std::string itemsDir;  // empty: DATA-DIR/items
  std::string faults;
  int sweepSeconds = 60;
};

struct ServeOptions {
  Endpoint listen;
  std::string dataDir;
  std::string database;
  std::string certFile;
  std::string keyFile;
  std::string smtp;
  std::string mailFrom;
  unsigned threads = 2;
};

int serve(const ServeOptions& options, ServiceConfig config, TunnelConfig tunnelConfig, UploadOptions uploads,
          std::shared_ptr<spdlog::logger> log) {
  const auto& [listen, dataDir, database, certFile, keyFile, smtp, mailFrom, threads] = options;
  ::umask(077);  // the database holds addresses and the keys are secret; endorsement.pub is opened up below
  prepareDataDir(dataDir);
  std::optional<TlsFiles> tls;
  if (!certFile.empty()) tls = TlsFiles{readFile(certFile), readFile(keyFile)};
  auto storePointer = openStore(database, dataDir, threads);
  Store& store = *storePointer;
  KeyRing keys(store);
  writeEndorsementPublic(dataDir, keys);
  std::string formKey = loadOrCreateKey(store, "form");
  std::unique_ptr<Mailer> mailer;
  if (smtp.empty()) {
    log->warn("event=no_smtp note=\"one-time codes are written to this log: for local use only\"");
    mailer = std::make_unique<LogMailer>(log);
  } else {
    mailer = std::make_unique<SmtpMailer>(smtp, mailFrom, config.publicUrl);
  }
  AccountService service(config, store, keys, *mailer, formKey, log);
  tunnelConfig.allowedSkew = config.allowedSkew;
  TunnelService tunnels(tunnelConfig, dataDir, store, keys.endorsement(), log);
  std::unique_ptr<ItemStorage> itemStorage =
      makeStorage(uploads.storage, uploads.itemsDir.empty() ? dataDir + "/items" : uploads.itemsDir, *log);
  ItemStorage& storage = *itemStorage;
  FaultSwitches faults(uploads.faults);
  if (faults.any()) log->warn("event=test_faults_on {}", faults.describe());
  uploads.config.publicUrl = config.publicUrl;
  uploads.config.allowedSkew = config.allowedSkew;
  UploadService uploadService(uploads.config, store, storage, keys.endorsement(),
                              UploadContexts(loadOrCreateKey(store, "upload-context")), faults, log);
  ItemRoutes items(uploads.staticDir, config.version, store, storage, log);
  if (uploads.config.hourSeconds != 3600) {
    log->warn("event=test_hour seconds={}", uploads.config.hourSeconds);
  }
  items.clock = uploadService.clock;

  // Signals go to the main thread only: MHD's threads inherit this mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto [socket, port] = bindListener(listen.host, listen.port);
  HttpServer server(
      socket,
      [&](const Request& request) {
        std::optional<Response> answer = tunnels.handle(request);
        if (!answer) answer = uploadService.handle(request);
        if (!answer) answer = items.handle(request);
        Response response = answer ? std::move(*answer) : service.handle(request);
        log->debug("event=request method={} path={} status={} peer={}", request.method, request.path, response.status,
                   request.peer);
        return response;
      },
      threads, tls, [&](const std::string& message) { log->warn("event=http_error error=\"{}\"", message); },
      [&](const Request& request) { return uploadService.streamRoute(request); },
      MAX_CHUNK_SIZE + HttpServer::MAX_BODY);  // the largest chunk with room for its form's fields
  std::string shownHost = listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
  std::cout << "qvn-service listening on " << shownHost << ":" << port << " for " << config.publicUrl << std::endl;
  // The endorsement key is public: clients of this service need it to trust its vouchers.
  log->info("event=endorsement_key clients_set=QVN_ENDORSEMENT_KEY={}", keys.endorsement().publicKey);
  log->info("event=tunnel_key relays_set=--service-key={} relays={}", tunnels.tokenPublicKey(),
            tunnelConfig.relays.size());
  log->info("event=started listen={}:{} url={} tls={} store={} schema={} threads={}", shownHost, port, config.publicUrl,
            tls ? "on" : "off", database.empty() ? "sqlite" : "postgresql", store.schemaVersion(), threads);

  // Of the instances sharing a store, the one holding the lease sweeps; another takes over within
  // three intervals of its end.
  std::string instance = qvn::util::toHex(qvn::crypto::CryptoInterface().randomBytes(16));
  for (;;) {
    timespec wait{uploads.sweepSeconds, 0};
    int signal = sigtimedwait(&stopSignals, nullptr, &wait);
    if (signal == SIGINT || signal == SIGTERM) {
      log->info("event=stopping signal={}", signal == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
    try {
      std::int64_t now = service.clock();
      if (store.acquireLease("sweeper", instance, now, 3 * std::int64_t{uploads.sweepSeconds})) {
        store.purgeExpired(now);
        uploadService.sweep();
        log->debug("event=swept instance={}", instance);
      }
    } catch (const std::exception& e) {
      log->warn("event=sweep_failed error=\"{}\"", e.what());
    }
  }
  server.stop();
  log->info("event=stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qvn-service: a self-hostable account service for qvn"};
  std::string listen = "127.0.0.1:8000", publicUrl, dataDir, database, certFile, keyFile, smtp, mailFrom,
              logLevel = "info";
  ServiceConfig config;
  TunnelConfig tunnelConfig;
  std::vector<std::string> relays;
  config.version = qvn::kernel::PUBLIC_VERSION;
  config.minimumVersion = qvn::kernel::PUBLIC_VERSION;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  app.add_option("--listen", listen, "Address to listen on, HOST:PORT (port 0 picks a free one)");
  app.add_option("--public-url", publicUrl, "Base URL clients use, e.g. https://accounts.example.org");
  app.add_option("--data-dir", dataDir, "Directory for the database and the keys (required)");
  app.add_option("--database", database,
                 "postgresql://USER@HOST/DB: keep the state and the keys there, shared by every instance on it "
                 "(default: SQLite in --data-dir)");
  app.add_option("--cert", certFile, "PEM certificate chain: serve HTTPS directly")->check(CLI::ExistingFile);
  app.add_option("--key", keyFile, "PEM private key of --cert")->check(CLI::ExistingFile);
  app.add_option("--smtp", smtp, "SMTP server for the one-time codes, e.g. smtp://mail.example.org:587");
  app.add_option("--mail-from", mailFrom, "Sender address of the code mails");
  app.add_option("--min-version", config.minimumVersion, "Oldest client version the service accepts");
  app.add_option("--session-lifetime", config.sessionLifetime, "Seconds a device's session token stays valid")
      ->check(CLI::PositiveNumber);
  app.add_option("--code-lifetime", config.codeLifetime, "Seconds a one-time code stays valid")
      ->check(CLI::PositiveNumber);
  app.add_option("--clock-skew", config.allowedSkew, "Seconds a signed request's timestamp may differ from ours")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--relay", relays,
                 "A relay offered to clients, NAME or NAME=MAXSIZE (the largest share it takes: bytes, K, M, G)");
  app.add_option("--tunnel-token-lifetime", tunnelConfig.tokenLifetime, "Seconds a relay token stays valid")
      ->check(CLI::PositiveNumber);
  app.add_option("--threads", threads, "HTTP worker threads")->check(CLI::Range(1u, 256u));
  app.add_option("--log-level", logLevel, "trace, debug, info, warn, error")
      ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error"}));
  UploadOptions uploads;
  uploads.staticDir = defaultStaticDir();
  std::string quota = "10G", maxItem = "5G", chunkMethod = "post", chunkSize = "0", pullHosts;
  app.add_option("--quota", quota, "Bytes each account may keep stored at once, e.g. 10G (K, M, G, T)");
  app.add_option("--max-item-size", maxItem, "Largest single upload, e.g. 5G");
  app.add_option("--chunk-method", chunkMethod, "How clients send chunks: post (multipart form) or put (raw body)")
      ->check(CLI::IsMember({"post", "put"}));
  app.add_option("--chunk-size", chunkSize, "Chunk size for every upload (1M to 256M); 0 picks by file size");
  app.add_option("--pull-hosts", pullHosts,
                 "Comma-separated hosts the service may fetch pull uploads from (.example.org allows a domain); "
                 "empty turns pull uploads off");
  app.add_option("--static-dir", uploads.staticDir, "Directory of the item page's files (the static tree)");
  app.add_option("--items-dir", uploads.itemsDir,
                 "Directory of the uploaded items (default DATA-DIR/items); instances on one --database share one")
      ->check(CLI::ExistingDirectory);
  app.add_option("--sweep-interval", uploads.sweepSeconds,
                 "Seconds between removals of expired items, logins and bindings (by one instance of those sharing "
                 "a --database)")
      ->check(CLI::Range(1, 3600));
  app.add_option("--test-faults", uploads.faults,
                 "Tests only: simulated faults, e.g. chunk-fail=2,stall=1,stall-seconds=30,processing=3");
  app.add_option("--test-hour-seconds", uploads.config.hourSeconds,
                 "Tests only: seconds a retention hour lasts (3600 unless testing expiry)")
      ->check(CLI::Range(1, 3600));
  std::string s3Downloads = "stream";
  long partUrlHours = 7 * 24;
  app.add_option(
      "--storage", uploads.storage.url,
      "Where items are kept: the data directory (default) or s3://bucket[/prefix] on an S3-compatible store");
  app.add_option("--s3-endpoint", uploads.storage.s3.location.endpoint,
                 "The store's address, e.g. https://s3.eu-west-1.amazonaws.com or http://127.0.0.1:7480 (path-style)")
      ->envname("QVN_S3_ENDPOINT");
  app.add_option("--s3-region", uploads.storage.s3.location.region, "The store's region for request signatures")
      ->envname("QVN_S3_REGION");
  app.add_option("--s3-access-key", uploads.storage.s3.location.credentials.accessKeyId, "The store's access key id")
      ->envname("QVN_S3_ACCESS_KEY");
  app.add_option("--s3-secret-key-file", uploads.storage.secretKeyFile,
                 "File holding the store's secret key (or set QVN_S3_SECRET_KEY); never given on the command line")
      ->check(CLI::ExistingFile);
  auto* secretEnv =
      app.add_option("--s3-secret-key-from-environment", uploads.storage.s3.location.credentials.secretAccessKey)
          ->envname("QVN_S3_SECRET_KEY");
  secretEnv->group("");  // read from the environment only; hidden from --help
  app.add_option("--s3-session-token", uploads.storage.s3.location.credentials.sessionToken)
      ->envname("QVN_S3_SESSION_TOKEN")
      ->group("");
  app.add_option("--s3-downloads", s3Downloads,
                 "stream: the service streams items from the store; redirect: it answers with a pre-signed GET")
      ->check(CLI::IsMember({"stream", "redirect"}));
  app.add_option("--s3-part-url-hours", partUrlHours, "Hours a pre-signed chunk URL stays valid (1 to 168)")
      ->check(CLI::Range(1L, 168L));
  auto* rotate = app.add_subcommand("rotate-server-key",
                                    "Replace the server key; devices fetch the new one on their next authorization");
  rotate->add_option("--data-dir", dataDir, "Directory for the database and the keys");
  rotate->add_option("--database", database, "postgresql://...: the shared database holding the keys");
  CLI11_PARSE(app, argc, argv);

  auto log = makeLogger(logLevel);
  try {
    if (dataDir.empty()) throw CLI::ValidationError("--data-dir", "is required");
    if (!database.empty() && !isPostgresUrl(database))
      throw CLI::ValidationError("--database", "expected a postgresql:// URL");
    if (rotate->parsed()) {
      prepareDataDir(dataDir);
      auto store = openStore(database, dataDir, 1);
      KeyRing keys(*store);  // makes sure the endorsement key exists too
      std::string key = KeyRing::rotateServerKey(*store);
      log->info("event=server_key_rotated public_key_prefix={}", key.substr(0, 30));
      std::cout << key << std::endl;
      return 0;
    }
    if (publicUrl.empty()) throw CLI::ValidationError("--public-url", "is required");
    if (publicUrl.rfind("http://", 0) != 0 && publicUrl.rfind("https://", 0) != 0)
      throw CLI::ValidationError("--public-url", "must start with http:// or https://");
    while (publicUrl.size() > 8 && publicUrl.back() == '/') publicUrl.pop_back();
    config.publicUrl = publicUrl;
    config.secureCookies = publicUrl.rfind("https://", 0) == 0;
    if (certFile.empty() != keyFile.empty()) throw CLI::ValidationError("--cert/--key", "give both or neither");
    if (!smtp.empty() && mailFrom.empty()) throw CLI::ValidationError("--mail-from", "is required with --smtp");
    auto endpoint = parseListen(listen);
    if (!endpoint) throw CLI::ValidationError("--listen", "expected HOST:PORT, got " + listen);
    for (const std::string& relay : relays) {
      try {
        tunnelConfig.relays.push_back(parseRelayEntry(relay));
      } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError("--relay", e.what());
      }
    }
    auto quotaBytes = parseSize<std::int64_t>(quota), maxItemBytes = parseSize<std::int64_t>(maxItem),
         chunkBytes = parseSize<std::int64_t>(chunkSize);
    if (!quotaBytes) throw CLI::ValidationError("--quota", "expected a size such as 10G, got " + quota);
    if (!maxItemBytes) throw CLI::ValidationError("--max-item-size", "expected a size such as 5G, got " + maxItem);
    if (!chunkBytes || (*chunkBytes != 0 && (*chunkBytes < (1 << 20) || *chunkBytes > MAX_CHUNK_SIZE)))
      throw CLI::ValidationError("--chunk-size", "expected 0 or a size from 1M to 256M, got " + chunkSize);
    uploads.config.quotaBytes = *quotaBytes;
    uploads.config.maxItemBytes = *maxItemBytes;
    uploads.config.chunkSize = *chunkBytes;
    uploads.config.chunkMethod = chunkMethod == "put" ? "PUT" : "POST";
    uploads.config.pullHosts = splitList(pullHosts);
    if (!uploads.storage.url.empty()) {
      auto& s3 = uploads.storage.s3;
      try {
        parseStorageUrl(uploads.storage.url, s3);
      } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError("--storage", e.what());
      }
      if (!uploads.storage.secretKeyFile.empty()) {
        auto secret = readKeyText(uploads.storage.secretKeyFile);
        if (!secret) throw std::runtime_error("Cannot read " + uploads.storage.secretKeyFile);
        s3.location.credentials.secretAccessKey = *secret;
      }
      if (s3.location.endpoint.empty()) throw CLI::ValidationError("--s3-endpoint", "is required with --storage s3://");
      if (s3.location.credentials.accessKeyId.empty() || s3.location.credentials.secretAccessKey.empty())
        throw CLI::ValidationError(
            "--storage", "s3:// needs --s3-access-key and the secret key (--s3-secret-key-file or QVN_S3_SECRET_KEY)");
      s3.redirectDownloads = s3Downloads == "redirect";
      s3.partUrlLifetime = std::chrono::hours(partUrlHours);
    }
    return serve({*endpoint, dataDir, database, certFile, keyFile, smtp, mailFrom, threads}, config, tunnelConfig,
                 uploads, log);
  } catch (const CLI::Error& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    log->error("event=fatal error=\"{}\"", e.what());
    std::cerr << "qvn-service: " << e.what() << std::endl;
    return 1;
  }
}
