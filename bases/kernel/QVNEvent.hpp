#pragma once
// The program's own events, registered when the kernel starts and before any addon loads.
#include "bases/kernel/Event.hpp"

namespace qvn {

struct QVNEvent {
  // Fired while the parsers are built, before the commands: args `parser` (CLI::App*), `commandRegistry`.
  static inline const Event cliArgumentsCommandsRegister{"/cli/arguments/commands/create"};
  // Fired after the built-in share options: args `parser` (the share CLI::App*).
  static inline const Event cliArgumentsShareOptionsRegister{"/cli/arguments/share/options/create"};
  // Fired by processArgumentsAndCommands: args `args` (ParsedArguments*), `argPolicy`.
  static inline const Event cliArgumentsStore{"/cli/arguments/get"};

  // Registers the three events; safe to call more than once.
  static void registerAll();
};

}  // namespace qvn
