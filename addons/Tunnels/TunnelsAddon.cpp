// The Tunnels addon: "--preferred-tunnel" on the share command, and the external-tunnel layer on
// top of every share's runner chain.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "addons/Tunnels/TunnelRunnerProvider.hpp"
#include "app/AddonRecord.hpp"
#include "bases/kernel/QVNEvent.hpp"
#include "bases/kernel/cli/CLIEvents.hpp"

namespace qvn::addons::tunnels {

namespace {

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// The provider the command line talks to, and the observers that keep their subscription.
struct CommandLineHooks {
  std::shared_ptr<TunnelRunnerProvider> provider;
  kernel::Observer registerOption;
  kernel::Observer storePreference;
};

void registerCLIArguments(const TunnelRunnerProvider& provider, CLI::App& parser) {
  const std::vector<std::string> allowed = provider.getAvailableTunnels(true);
  parser.add_option("--preferred-tunnel")
      ->description("Set preferred tunnel for future runs. Available: " + joined(allowed, ", "))
      ->type_name("{" + joined(allowed, ",") + "}")
      ->check(CLI::Validator(
          [allowed](std::string& value) -> std::string {
            for (const auto& key : allowed) {
              if (key == value) return {};
            }
            std::string choices;
            for (const auto& key : allowed) choices += (choices.empty() ? "'" : ", '") + key + "'";
            return "invalid choice: '" + value + "' (choose from " + choices + ")";
          },
          "", ""));
}

void load() {
  static CommandLineHooks hooks;
  if (hooks.provider) {
    // Loaded again: the new provider replaces the old one's subscriptions.
    kernel::QVNEvent::cliArgumentsShareOptionsRegister.unsubscribe(hooks.registerOption);
    kernel::QVNEvent::cliArgumentsStore.unsubscribe(hooks.storePreference);
  }
  hooks.provider = createTunnelRunnerProvider();
  hooks.registerOption = kernel::Observer(
      [provider = hooks.provider](const kernel::ParserEvent& event) { registerCLIArguments(*provider, event.parser); });
  // The runner reads the settings when it is made, after this: the choice counts for this run too.
  hooks.storePreference = kernel::Observer([provider = hooks.provider](const kernel::ArgumentsEvent& event) {
    if (const auto key = event.args.extra("preferredTunnel")) provider->setPreferredTunnel(*key);
  });
  kernel::QVNEvent::cliArgumentsShareOptionsRegister.subscribe(hooks.registerOption);
  kernel::QVNEvent::cliArgumentsStore.subscribe(hooks.storePreference);
}

AddonRecord tunnelsAddon() {
  AddonRecord record("Tunnels");
  record.load = load;
  record.tunnelRunnerProvider = [](tunnel::TunnelRunnerChain base) {
    return createTunnelRunnerProvider()->getTunnelRunnerClass(std::move(base));
  };
  return record;
}

}  // namespace

}  // namespace qvn::addons::tunnels

QVN_REGISTER_ADDON(qvn::addons::tunnels::tunnelsAddon)
