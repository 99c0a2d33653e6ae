/*
 * Prints the --version report from three sources: the version check, the addons manager and uname.
 * The version check comes before the addon list, and its result selects at most one of two
 * notices, so an incompatible version gets only the stronger one.
 */
#include "bases/kernel/cli/VersionReport.hpp"

#include <sys/utsname.h>

#include <algorithm>

#include "bases/kernel/Constants.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/Version.hpp"

namespace qvn::kernel {

// A failed uname call gives a fixed text instead of an error, so the report still completes. On an
// x86_64 Linux machine the line names Linux first and ends in "(x86_64)".
std::string architectureLine() {
  utsname names{};
  if (::uname(&names) != 0) return "Architecture: unknown";
  // The kernel does not report a processor name; the machine type is the closest it offers.
  return std::string("Architecture: ") + names.sysname + " " + names.release + " " + names.machine + " - " +
         names.version + " (" + names.machine + ")";
}

void showVersion() {
  const std::string version = PUBLIC_VERSION;
  flushPrint("Quorvane v" + version);
  flushPrint();

  const VersionCompatibility check = checkVersionCompatibility();
  // A newer server alone is not enough here; the incompatible case has its own notice below.
  if (check.serverIsNewer && check.compatible) {
    flushPrint("🔄 Update available!");
    flushPrint("   Your version: " + version);
    flushPrint("   Latest version: " + check.serverVersion);
    flushPrint("   Consider updating for the latest features and improvements.");
    flushPrint();
  }
  if (!check.compatible) {
    flushPrint("⚠️ VERSION INCOMPATIBLE!");
    flushPrint("   Your version: " + version);
    flushPrint("   Server Minimum required: " + check.minimumVersion);
    flushPrint("   Latest version: " + check.serverVersion);
    flushPrint("   Please update to continue using the service.");
    flushPrint();
  }

  const AddonsManager& addons = SettingsGetter::getInstance().addonsManager();
  const std::vector<std::string> enabled = addons.getEnabledAddons();
  if (enabled.empty()) {
    flushPrint("No addons available");
  } else {
    flushPrint("Enabled addons:");
    for (const std::string& name : enabled) {
      std::string padded = name;
      // Pads short names so the status column lines up: "Upload" gets six spaces. The test matters
      // because resize would cut a longer name to 12 bytes.
      if (padded.size() < 12) padded.resize(12, ' ');
      // An enabled addon that did not load is still listed, marked as failed.
      flushPrint("  " + padded + " " + (addons.isAddonLoaded(name) ? "[OK] Loaded" : "[FAIL] Failed to load"));
    }
  }
  flushPrint();
  flushPrint(architectureLine());
  flushPrint("Support: " + supportUrl());
}

}  // namespace qvn::kernel
