#pragma once
// Putting the link on the desktop clipboard with whatever clipboard tool exists.
#include <string>

namespace qvn::kernel {

// Copies the text (nothing for empty text) and, once the clipboard reads it back, prints "The link
// has been copied to the clipboard."; failures are only logged. Tools tried in order: wl-copy
// (Wayland), xclip, xsel (X; each only with its display set); pbcopy on macOS. On X and Wayland the
// tool that serves the copy runs until the program ends.
void copy2Clipboard(const std::string& text);
// Ends the tools that still serve a copy; the program calls it on its way out.
void endClipboardCopies();

}  // namespace qvn::kernel
