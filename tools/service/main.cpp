// qvn-service --listen HOST:PORT --public-url URL --data-dir DIR [--database postgresql://...]
//             [--cert F --key F] [--smtp URL --mail-from A]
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

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/util/Hex.hpp"
#include "tools/service/AccountService.hpp"
#include "tools/service/HttpServer.hpp"
#include "tools/service/KeyRing.hpp"
#include "tools/service/Mailer.hpp"
#include "tools/service/PostgresStore.hpp"
#include "tools/service/SecretFiles.hpp"
#include "tools/service/SqliteStore.hpp"

namespace {

using namespace qvn::service;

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
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned value = static_cast<unsigned>(std::stoul(port));
  if (value > 65535 || host.empty()) return std::nullopt;
  return Endpoint{host, value};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Creates the directory when needed and proves it writable, so the service fails before it listens.
void prepareDataDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create the data directory " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("The data directory " + dir + " is not a directory");
  std::string probe = dir + "/.write-probe";
  try {
    writePrivateFile(probe, "ok\n");
  } catch (const std::exception&) {
    throw std::runtime_error("The data directory " + dir + " is not writable");
  }
  ::unlink(probe.c_str());
}

// The key of the page tokens, shared like the other keys so that a form served by one instance
// can be posted to another.
std::string loadOrCreateFormKey(Store& store) {
  if (auto key = store.findSecret("form")) return *key;
  return store.ensureSecret("form", qvn::crypto::base64Encode(qvn::crypto::CryptoInterface().randomBytes(32)));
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

std::shared_ptr<spdlog::logger> makeLogger(const std::string& level) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto log = std::make_shared<spdlog::logger>("service", sink);
  log->set_pattern("ts=%Y-%m-%dT%H:%M:%S.%eZ level=%l %v", spdlog::pattern_time_type::utc);
  log->set_level(spdlog::level::from_str(level));
  log->flush_on(spdlog::level::info);
  return log;
}

struct ServeOptions {
  Endpoint listen;
  std::string dataDir;
  std::string database;
  std::string certFile;
  std::string keyFile;
  std::string smtp;
  std::string mailFrom;
  unsigned threads = 2;
  std::int64_t sweepInterval = 60;
};

int serve(const ServeOptions& options, ServiceConfig config, std::shared_ptr<spdlog::logger> log) {
  const auto& [listen, dataDir, database, certFile, keyFile, smtp, mailFrom, threads, sweepInterval] = options;
  ::umask(077);  // the database holds addresses and the keys are secret; endorsement.pub is opened up below
  prepareDataDir(dataDir);
  std::optional<TlsFiles> tls;
  if (!certFile.empty()) tls = TlsFiles{readFile(certFile), readFile(keyFile)};
  auto storePointer = openStore(database, dataDir, threads);
  Store& store = *storePointer;
  KeyRing keys(store);
  writeEndorsementPublic(dataDir, keys);
  std::string formKey = loadOrCreateFormKey(store);
  std::unique_ptr<Mailer> mailer;
  if (smtp.empty()) {
    log->warn("event=no_smtp note=\"one-time codes are written to this log: for local use only\"");
    mailer = std::make_unique<LogMailer>(log);
  } else {
    mailer = std::make_unique<SmtpMailer>(smtp, mailFrom, config.publicUrl);
  }
  AccountService service(config, store, keys, *mailer, formKey, log);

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
        Response response = service.handle(request);
        log->debug("event=request method={} path={} status={} peer={}", request.method, request.path, response.status,
                   request.peer);
        return response;
      },
      threads, tls, [&](const std::string& message) { log->warn("event=http_error error=\"{}\"", message); });
  std::string shownHost = listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
  std::cout << "qvn-service listening on " << shownHost << ":" << port << " for " << config.publicUrl << std::endl;
  // The endorsement key is public: clients of this service need it to trust its vouchers.
  log->info("event=endorsement_key clients_set=QVN_ENDORSEMENT_KEY={}", keys.endorsement().publicKey);
  log->info("event=started listen={}:{} url={} tls={} store={} schema={} threads={}", shownHost, port, config.publicUrl,
            tls ? "on" : "off", database.empty() ? "sqlite" : "postgresql", store.schemaVersion(), threads);

  // Of the instances sharing a store, the one holding the lease sweeps; another takes over within
  // three intervals of its end.
  std::string instance = qvn::util::toHex(qvn::crypto::CryptoInterface().randomBytes(16));
  for (;;) {
    timespec wait{static_cast<time_t>(sweepInterval), 0};
    int signal = sigtimedwait(&stopSignals, nullptr, &wait);
    if (signal == SIGINT || signal == SIGTERM) {
      log->info("event=stopping signal={}", signal == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
    try {
      std::int64_t now = service.clock();
      if (store.acquireLease("sweeper", instance, now, 3 * sweepInterval)) {
        store.purgeExpired(now);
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
  std::int64_t sweepInterval = 60;
  ServiceConfig config;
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
  app.add_option("--threads", threads, "HTTP worker threads")->check(CLI::Range(1u, 256u));
  app.add_option("--sweep-interval", sweepInterval, "Seconds between removals of expired logins and bindings")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{86400}));
  app.add_option("--log-level", logLevel, "trace, debug, info, warn, error")
      ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error"}));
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
    return serve({*endpoint, dataDir, database, certFile, keyFile, smtp, mailFrom, threads, sweepInterval}, config,
                 log);
  } catch (const CLI::Error& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    log->error("event=fatal error=\"{}\"", e.what());
    std::cerr << "qvn-service: " << e.what() << std::endl;
    return 1;
  }
}
