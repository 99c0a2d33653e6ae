#pragma once
// Text from outside (a file name, a user name from a request) made safe to put in one line on a
// terminal or in a log: it can neither end the line nor send the terminal a control sequence.
#include <string>
#include <string_view>

namespace qvn::util {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F) written as escapes ("\n", "\t", "\r",
// otherwise "\xNN" for a byte and "\u00NN" for a C1 character); bytes that are not UTF-8 as "\xNN".
// Everything else, a backslash included (it is part of Windows paths), is kept as it is.
std::string escapeControls(std::string_view text);

}  // namespace qvn::util
