/*
 * Blocks until the share ends; the observer is declared first so that it outlives the session
 * referencing it.
 */
#include "app/ShareFlow.hpp"

#include "app/TerminalShareObserver.hpp"

namespace qvn {

int processFileSharing(kernel::ParsedArguments& args, const ShareOptions& options) {
  TerminalShareObserver terminal(options.desktop, args.qr);
  ShareSession session(args, options, terminal);
  return session.run().exitCode;
}

}  // namespace qvn
