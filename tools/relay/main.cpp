// qvn-relay --domain D --listen HOST:PORT --cert CERT --key KEY [--secret S] [--service-key K] [limits...]
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif

#include <spdlog/sinks/stdout_color_sinks.h>
#include <CLI/CLI.hpp>

#include "bases/tunnel/RelayAddress.hpp"
#include "tools/relay/RelayServer.hpp"

namespace {

// Every connection costs a descriptor, and the usual soft limit of 1,024 is far below what a
// relay holds; the hard limit is what the system allows this process.
void raiseDescriptorLimit(spdlog::logger& log) {
#if defined(__unix__) || defined(__APPLE__)
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // An unprivileged process may raise its soft limit as far as its hard limit. A failure is only
  // logged, and the relay starts with the limit it had.
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log.warn("Cannot raise the file descriptor limit above {}", static_cast<unsigned long long>(before));
    return;
  }
  log.info("File descriptor limit raised from {} to {}", static_cast<unsigned long long>(before),
           static_cast<unsigned long long>(limit.rlim_cur));
#else
  (void)log;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qvn-relay: a self-hostable relay for qvn tunnels"};
  qvn::relay::RelayConfig config;
  std::string listen = "0.0.0.0:443", logLevel = "info", secretFile, serviceKeyFile;
  std::optional<std::string> secret;
  double pendingTimeout = 10, idleTimeout = 300, heartbeat = 5, handshakeTimeout = 10, tunnelIdleTimeout = 3600;
  app.add_option("--domain", config.domain, "Relay domain D: serves D, 0.D and <port>.D")->required();
  app.add_option("--listen", listen, "Address to listen on, HOST:PORT (port 0 picks a free one)");
  app.add_option("--cert", config.certFile, "PEM certificate chain covering D and *.D")->required();
  app.add_option("--key", config.keyFile, "PEM private key")->required();
  app.add_option("--secret", secret, "Require clients to authenticate; tokens are signed with it");
  app.add_option("--secret-file", secretFile, "Read the secret from a file instead of the command line");
  app.add_option("--service-key", config.serviceKey,
                 "Accept the relay tokens of the service with this tunnel key (its tunnel.pub, base64 DER)");
  app.add_option("--service-key-file", serviceKeyFile, "Read the service's tunnel key from a file (its tunnel.pub)");
  app.add_option("--max-tunnels", config.maxTunnels, "Most tunnels open at once");
  app.add_option("--max-pending", config.maxPending, "Most public connections per tunnel waiting for the client");
  app.add_option("--pending-timeout", pendingTimeout, "Seconds a public connection waits for the client");
  app.add_option("--idle-timeout", idleTimeout, "Seconds without traffic before a connection is closed");
  app.add_option("--heartbeat-interval", heartbeat, "Seconds between heartbeats on control connections");
  app.add_option("--splice-threads", config.spliceThreads,
                 "Threads that move the bytes of spliced connections (0: all on the main thread)");
  app.add_option("--token-lifetime", config.tokenLifetime, "Lifetime in seconds of issued tokens");
  app.add_option("--handshake-timeout", handshakeTimeout,
                 "Seconds a new connection has for its TLS handshake and its request or first message");
  app.add_option("--max-unready-per-source", config.maxUnreadyPerSource,
                 "Most connections one address may have open before their request or first message")
      ->check(CLI::PositiveNumber);
  app.add_option("--tokens-per-minute", config.tokensPerMinute,
                 "Tokens the token endpoint issues per address per minute");
  app.add_option("--max-tunnels-per-source", config.maxTunnelsPerSource, "Most tunnels one address may hold open");
  app.add_option("--tunnel-idle-timeout", tunnelIdleTimeout,
                 "Seconds without a data connection after which a tunnel is closed");
  app.add_option("--log-level", logLevel, "trace, debug, info, warn, error");
  CLI11_PARSE(app, argc, argv);

  auto endpoint = qvn::tunnel::parseRelayEndpoint(listen);
  if (!endpoint && listen.size() > 2 && listen.substr(listen.size() - 2) == ":0") {
    endpoint = qvn::tunnel::RelayEndpoint{listen.substr(0, listen.size() - 2), 0};
  }
  if (!endpoint) {
    std::cerr << "Invalid --listen address: " << listen << "\n";
    return 2;
  }
  config.host = endpoint->host;
  config.port = endpoint->port;
  if (!secretFile.empty()) {
    std::ifstream in(secretFile);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty()) {
      std::cerr << "Cannot read a secret from " << secretFile << "\n";
      return 2;
    }
    secret = line;
  }
  if (secret && secret->empty()) secret.reset();
  if (!serviceKeyFile.empty()) {
    std::ifstream in(serviceKeyFile);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty()) {
      std::cerr << "Cannot read a service key from " << serviceKeyFile << "\n";
      return 2;
    }
    config.serviceKey = line;
  }
  if (config.serviceKey && config.serviceKey->empty()) config.serviceKey.reset();
  config.secret = secret;
  config.pendingTimeout = std::chrono::milliseconds(static_cast<long long>(pendingTimeout * 1000));
  config.idleTimeout = std::chrono::milliseconds(static_cast<long long>(idleTimeout * 1000));
  config.heartbeatInterval = std::chrono::milliseconds(static_cast<long long>(heartbeat * 1000));
  config.handshakeTimeout = std::chrono::milliseconds(static_cast<long long>(handshakeTimeout * 1000));
  config.tunnelIdleTimeout = std::chrono::milliseconds(static_cast<long long>(tunnelIdleTimeout * 1000));

  auto log = std::make_shared<spdlog::logger>("qvn-relay", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  log->set_level(spdlog::level::from_str(logLevel));
  log->flush_on(spdlog::level::trace);
  raiseDescriptorLimit(*log);

  try {
    qvn::tunnel::EventLoop loop;
    qvn::relay::RelayServer server(loop, config, log);
    int port = server.start();
    std::printf("qvn-relay listening on %s:%d for %s\n", config.host.c_str(), port, config.domain.c_str());
    std::fflush(stdout);
    uv_signal_t* sigint = reinterpret_cast<uv_signal_t*>(qvn::util::allocateHandle());
    uv_signal_t* sigterm = reinterpret_cast<uv_signal_t*>(qvn::util::allocateHandle());
    for (auto* sig : {sigint, sigterm}) {
      uv_signal_init(loop.raw(), sig);
      sig->data = &loop;
    }
    auto onSignal = [](uv_signal_t* handle, int) { uv_stop(handle->loop); };
    uv_signal_start(sigint, onSignal, SIGINT);
    uv_signal_start(sigterm, onSignal, SIGTERM);
    loop.run();
    log->info("Shutting down");
    server.stop();
    qvn::util::closeAndFree(reinterpret_cast<uv_handle_t*>(sigint));
    qvn::util::closeAndFree(reinterpret_cast<uv_handle_t*>(sigterm));
  } catch (const std::exception& e) {
    log->error("{}", e.what());
    return 1;
  }
  return 0;
}
