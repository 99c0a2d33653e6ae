#pragma once
// The --version report.
#include <string>

namespace qvn::kernel {

// "Architecture: {system} {release} {machine} - {version} ({processor})" from uname.
std::string architectureLine();

// Prints the version, any update notice, the enabled addons, the architecture and the support address.
void showVersion();

}  // namespace qvn::kernel
