#pragma once
// The last-resort error handling around the program's main function.
#include <functional>

namespace qvn {

// Runs body and turns an error that escapes it into its exit status: user interrupt 0 (after the
// "Exiting on user request" line), an unreachable relay 1 (the address tried, the cause and where the
// relay settings are explained), connection failure 1 ("Failed to connect server"), a service answer
// that is not JSON 1 ("Server return error"), permission denied 1 (silently), anything else 1.
int runWithTopLevelHandling(const std::function<int()>& body);

// The line printed when Ctrl+C ends a flow (preceded by an empty line).
void printExitOnUserRequest();

}  // namespace qvn
