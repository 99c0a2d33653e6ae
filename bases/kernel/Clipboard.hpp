#pragma once
// Putting the link on the desktop clipboard with whatever clipboard tool exists.
#include <string>

namespace qvn {

// Copies the text (nothing for empty text) and prints "The link has been copied to the clipboard.";
// failures are only logged. Tools tried in order: wl-copy (Wayland), xclip, xsel; pbcopy on macOS.
void copy2Clipboard(const std::string& text);

}  // namespace qvn
