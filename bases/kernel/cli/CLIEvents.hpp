#pragma once
// The argument records of the command line's events (QVNEvent); subscribers talk back only through them.
#include "bases/kernel/EventPayload.hpp"
#include "bases/kernel/cli/CommandRegistry.hpp"
#include "bases/kernel/cli/ParsedArguments.hpp"

namespace CLI {
class App;
}

namespace qvn::kernel {

// cliArgumentsCommandsRegister: addons add their commands to the registry.
struct CommandsRegisterEvent : EventPayload {
  CommandsRegisterEvent(CLI::App& mainParser, CommandRegistry& registry)
      : parser(mainParser), commandRegistry(registry) {}
  CLI::App& parser;                  // the main parser
  CommandRegistry& commandRegistry;  // the commands to create after the built-in ones
};

// cliArgumentsShareOptionsRegister: addons add options to the share command.
struct ParserEvent : EventPayload {
  explicit ParserEvent(CLI::App& shareParser) : parser(shareParser) {}
  CLI::App& parser;  // the share command's parser
};

// cliArgumentsStore: addons read the parsed command line and may end the program with an exit status.
struct ArgumentsEvent : EventPayload {
  ArgumentsEvent(ParsedArguments& parsed, ArgPolicy& policy) : args(parsed), argPolicy(policy) {}
  ParsedArguments& args;  // the parsed arguments
  ArgPolicy& argPolicy;   // set exitCode to end the program with that status
};

}  // namespace qvn::kernel
