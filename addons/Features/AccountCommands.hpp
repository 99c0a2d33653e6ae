#pragma once
// The account commands (login, register, logout, status) and the share option --alias, as the
// command line's events add and run them.
#include <functional>

#include "bases/kernel/cli/CLIEvents.hpp"

namespace qvn::addons::features {

class FeatureManager;

// Adds the four commands; --mode defaults to "web" when the desktop front end is loaded.
void registerAccountCommands(const kernel::CommandsRegisterEvent& event, bool guiLoaded);
// Adds --alias to the share command.
void registerAliasOption(const kernel::ParserEvent& event);
// Runs an account command and sets the exit code; other commands are left alone.
void handleAccountCommand(const kernel::ArgumentsEvent& event, FeatureManager& manager);
// Refuses the combinations uploads do not support yet, and keeps the alias.
void handleAlias(const kernel::ArgumentsEvent& event, FeatureManager& manager);

}  // namespace qvn::addons::features
