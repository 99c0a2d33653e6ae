/*
 * Lets addons act on the parsed command line before the share options are checked.
 * processArgumentsAndCommands hands the arguments and an empty policy to the event's observers,
 * and an exit status set there is returned at once. Otherwise the share rules are tried in order,
 * and the first broken one prints its lines and gives status 1.
 */
#include "bases/kernel/cli/Commands.hpp"

#include "bases/kernel/Print.hpp"
#include "bases/kernel/QVNEvent.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/cli/CLIEvents.hpp"
#include "bases/kernel/cli/CommandRegistry.hpp"

namespace qvn::kernel {

std::optional<int> processArgumentsAndCommands(ParsedArguments& args) {
  ArgPolicy policy;
  QVNEvent::cliArgumentsStore.trigger(ArgumentsEvent(args, policy));
  if (policy.exitCode) return policy.exitCode;
  // A missing command counts as share; any other command skips these rules.
  if (!args.command || *args.command == "share") return validateShareArguments(args);
  return std::nullopt;
}

std::optional<int> validateShareArguments(const ParsedArguments& args) {
  const auto fail = [](std::initializer_list<const char*> lines) {
    for (const char* line : lines) flushPrint(line);
    return std::optional<int>(1);
  };
  if (args.upload && !SettingsGetter::getInstance().hasUploadSupport()) {
    return fail({"Error: --upload option requires Upload addon (addons/Upload)"});
  }
  if (args.pause && !args.upload) {
    return fail({"Error: --pause requires --upload", "Use: --upload <duration> --pause <percentage>"});
  }
  // Both ends are allowed: 1 and 99 pass, 0 and 100 are refused.
  if (args.pause && (*args.pause < 1 || *args.pause > 99)) {
    return fail({"Error: --pause percentage must be between 1 and 99"});
  }
  if (args.resume && !args.upload) return fail({"Error: --resume flag can only be used with --upload"});
  if (args.pause && args.resume) {
    return fail({"Error: --pause and --resume cannot be used together",
                 "Use --pause to pause a new upload, or --resume to continue a paused upload"});
  }
  // Only the name is compared, so giving the default user name explicitly without a password
  // passes.
  if (args.authUser != DEFAULT_AUTH_USER_NAME && !args.authPassword) {
    return fail({"Error: --auth-user requires --auth-password",
                 "Use --auth-password to enable authentication (username defaults to 'qvn' if not specified)"});
  }
  return std::nullopt;
}

}  // namespace qvn::kernel
