#pragma once
// The program's own events, registered when the kernel starts and before any addon loads.
#include "bases/kernel/Event.hpp"

namespace qvn::kernel {

// The command line's argument records (bases/kernel/cli/CLIEvents.hpp).
struct CommandsRegisterEvent;
struct ParserEvent;
struct ArgumentsEvent;

struct QVNEvent {
  // Fired while the parsers are built, before the commands: the main parser and the command registry.
  static inline const Event<CommandsRegisterEvent> cliArgumentsCommandsRegister{"/cli/arguments/commands/create"};
  // Fired after the built-in share options: the share parser.
  static inline const Event<ParserEvent> cliArgumentsShareOptionsRegister{"/cli/arguments/share/options/create"};
  // Fired by processArgumentsAndCommands: the parsed arguments and the exit-code policy.
  static inline const Event<ArgumentsEvent> cliArgumentsStore{"/cli/arguments/get"};

  // Registers the three events; safe to call more than once.
  static void registerAll();
};

}  // namespace qvn::kernel
