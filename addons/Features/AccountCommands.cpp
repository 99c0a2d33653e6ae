/*
 * Connects the account features to the command line in two phases. While the parser is being
 * built, the register functions add the commands and the alias option; once arguments are parsed,
 * the handle functions read them, call the FeatureManager and report failure through the exit code
 * in the event. Both handlers look at the command first and return without effect when it is not
 * theirs.
 */
#include "addons/Features/AccountCommands.hpp"

#include <CLI/CLI.hpp>

#include "addons/Features/FeatureManager.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"

namespace qvn::addons::features {

namespace {

std::function<void(CLI::App&)> loginOptions(const std::string& verb, const std::string& defaultMode) {
  // The strings are captured by value because the callback outlives this call and its parameters.
  return [verb, defaultMode](CLI::App& app) {
    const std::string emailHelp = "Email address for " + verb + " (optional - will prompt if not provided)";
    const std::string modeHelp =
        "Login mode: 'web' for browser-based auth, 'cli' for command-line auth (default: " + defaultMode + ")";
    app.add_option("--email", emailHelp);
    // CLI11 rejects any other mode while parsing. default_str changes the help text and does not
    // store a value.
    app.add_option("--mode", modeHelp)->check(CLI::IsMember({"web", "cli"}))->default_str(defaultMode);
  };
}

}  // namespace

void registerAccountCommands(const kernel::CommandsRegisterEvent& event, bool guiLoaded) {
  const std::string mode = guiLoaded ? "web" : "cli";
  event.commandRegistry.add("login", {"Login to Quorvane account", loginOptions("login", mode)});
  event.commandRegistry.add("register",
                            {"Register/Login to Quorvane account (alias for login)", loginOptions("register", mode)});
  event.commandRegistry.add("logout", {"Logout and clear credentials", {}});
  event.commandRegistry.add("status", {"Show authentication status", {}});
}

void registerAliasOption(const kernel::ParserEvent& event) {
  static const std::string help =
      "Use custom alias as UID for sharing link (e.g., --alias cool creates link with 'cool' as UID)";
  event.parser.add_option("--alias", help)->type_name("ALIAS");
}

void handleAccountCommand(const kernel::ArgumentsEvent& event, FeatureManager& manager) {
  const std::string command = event.args.command.value_or("");
  // Leaves the exit code untouched for commands that belong to others.
  if (command != "login" && command != "register" && command != "logout" && command != "status") return;
  bool ok = false;
  try {
    if (command == "logout") {
      ok = manager.logout();
    } else if (command == "status") {
      manager.getStatus();
      // Showing the status counts as success whatever it reports; just an exception makes it fail.
      ok = true;
    } else {
      ok = manager.login(event.args.extra("email"), event.args.extra("mode").value_or("cli"));
    }
  } catch (const std::exception& e) {
    // Exceptions end here, so a failed login or logout becomes exit code 1 instead of leaving the
    // event handler.
    kernel::sendException(kernel::getLogger("FeatureManager"), e);
    ok = false;
  }
  event.argPolicy.exitCode = ok ? 0 : 1;
}

void handleAlias(const kernel::ArgumentsEvent& event, FeatureManager& manager) {
  // No command at all means "share", so a bare invocation with --alias is handled too.
  if (event.args.command.value_or("share") != "share") return;
  const auto alias = event.args.extra("alias");
  // Unsupported combinations are refused before setAlias, so a rejected run leaves the manager
  // unchanged. When both apply, the alias message is the one printed.
  if (alias && event.args.upload) {
    kernel::flushPrint("Error: --alias with --upload is under development and not yet supported.");
    event.argPolicy.exitCode = 1;
    return;
  }
  if (event.args.upload && event.args.authPassword) {
    kernel::flushPrint(
        "Error: HTTP Basic Authentication (--auth-user/--auth-password) with --upload is under development and not "
        "yet supported.");
    event.argPolicy.exitCode = 1;
    return;
  }
  if (alias) manager.setAlias(*alias);
}

}  // namespace qvn::addons::features
