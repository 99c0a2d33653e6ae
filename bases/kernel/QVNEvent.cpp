/*
 * Registers the command-line events: commands first, then share options, then the parsed
 * arguments.
 */
#include "bases/kernel/QVNEvent.hpp"

namespace qvn::kernel {

void QVNEvent::registerAll() {
  cliArgumentsCommandsRegister.registerEvent();
  cliArgumentsShareOptionsRegister.registerEvent();
  cliArgumentsStore.registerEvent();
}

}  // namespace qvn::kernel
