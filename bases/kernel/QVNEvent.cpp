#include "bases/kernel/QVNEvent.hpp"

namespace qvn {

void QVNEvent::registerAll() {
  cliArgumentsCommandsRegister.registerEvent();
  cliArgumentsShareOptionsRegister.registerEvent();
  cliArgumentsStore.registerEvent();
}

}  // namespace qvn
