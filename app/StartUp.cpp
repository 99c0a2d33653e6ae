#include "app/StartUp.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "bases/kernel/OpenFileLimit.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/cli/Interrupt.hpp"

namespace qvn {

namespace {

namespace fs = std::filesystem;

std::string programDirectory() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::current_path(error).string();
  return exe.parent_path().string();
}

// The system's CA bundle stands in for a bundle shipped with the program; a bundle the user (or a
// test) already chose is kept.
void setCertificateBundle() {
  if (kernel::sslCertFileSetting()) return;
  for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::error_code error;
    if (fs::exists(bundle, error)) {
      ::setenv("SSL_CERT_FILE", bundle, 0);
      return;
    }
  }
}

}  // namespace

ProgramPlace programPlace(const std::string& programDir) {
  using kernel::ExecutionMode;
  std::error_code error;
  const fs::path dir(programDir);
  if (!fs::is_directory(dir / "static", error) && fs::is_directory(dir.parent_path() / "static", error)) {
    return {ExecutionMode::DEVELOPMENT, dir.parent_path().string()};
  }
  // Installed: <prefix>/bin/qvn with the page in <prefix>/share/quorvane/static.
  const fs::path installed = dir.parent_path() / "share" / "quorvane";
  if (!fs::is_directory(dir / "static", error) && fs::is_directory(installed / "static", error)) {
    return {ExecutionMode::EXECUTABLE, installed.string()};
  }
  return {ExecutionMode::DEVELOPMENT, dir.string()};
}

kernel::SettingsGetter& setupSettings() {
  // A native build has no self-unpacking package or portable-libc mode; installed, it is the packaged program.
  const ProgramPlace place = programPlace(programDirectory());
  setCertificateBundle();
  const std::string staticRoot = (fs::path(place.baseDir) / "static").string();
  return kernel::SettingsGetter::construct(place.mode, place.baseDir, staticRoot);
}

bool isCLIMode() { return kernel::SettingsGetter::getInstance().isCLIMode(); }

void startUp(const std::vector<std::string>& processArguments) {
  // Writes to a peer that went away must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Each recipient costs descriptors (connections, peer connections, open files).
  kernel::raiseOpenFileLimit();
  kernel::SettingsGetter::setProcessArguments(processArguments);
  kernel::SettingsGetter& settings = setupSettings();
  settings.getFeatureManager();
  kernel::setupGracefulShutdown();
}

}  // namespace qvn
