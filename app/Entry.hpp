#pragma once
// The program's entry: the front end is chosen and the command dispatched.
#include <functional>
#include <string>
#include <vector>

namespace qvn::kernel {
struct ParsedArguments;
}

namespace qvn {

// The GUI addon's "runGUIMain": runs the desktop front end with the share flow it is given; the exit status.
using GUIMain = std::function<int(std::function<int(kernel::ParsedArguments&)> shareFlow)>;

// Runs the chosen front end; a Ctrl+C that reaches here prints the exit line and gives 0.
int main(const std::vector<std::string>& arguments);

// The command-line front end (two-phase parsing); arguments exclude the program name.
int runCLIMain(const std::vector<std::string>& arguments, const std::string& programName = "qvn");

// The desktop front end; without the GUI addon, the GUI-not-available message and 1.
int runGUIMain();

}  // namespace qvn
