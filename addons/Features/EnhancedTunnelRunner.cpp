#include "addons/Features/EnhancedTunnelRunner.hpp"

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/tunnel/TunnelRunner.hpp"

namespace qvn::addons::features {

std::shared_ptr<tunnel::TunnelClient> EnhancedTunnelRunner::createClient(tunnel::TunnelRunner& runner, int port,
                                                                         const tunnel::BoreClientOptions& extra,
                                                                         tunnel::TunnelRunnerParent& parent) {
  auto log = kernel::getLogger("TunnelRunner");
  std::shared_ptr<tunnel::TunnelClient> client;
  try {
    const nlohmann::json record = getLowLatencyTunnel(source_.listRelays, runner.fileSize);
    const std::string domain = record.at("domain").get<std::string>();
    const auto token = source_.tunnelToken(domain);
    auto renew = [tunnelToken = source_.tunnelToken, domain] { return tunnelToken(domain); };
    log->info("Relay {} chosen by the service ({:.1f} ms)", domain, record.value("latency", 0.0));
    client = std::make_shared<tunnel::BoreClient>("127.0.0.1", port, domain, 0, token,
                                                  runner.relayClientOptions(extra, renew));
  } catch (const kernel::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    log->warn("Server tunnel selection failed, using builtin: {}", e.what());
    return parent.createClient(port, extra);
  }
  return client;
}

}  // namespace qvn::addons::features
