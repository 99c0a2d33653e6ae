/*
 * Takes one run from form values to exit status. The server check comes first, then the merge done
 * by parseAdvancedArguments, the encryption preference, commands that end the run by themselves,
 * the resume question and finally the share hook. The user is reached through the hooks, and args
 * gathers the changes of the steps.
 */
#include "addons/GUI/FormRun.hpp"

#include "addons/GUI/ArgumentsFile.hpp"
#include "addons/GUI/GUIPreferences.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/Version.hpp"
#include "bases/kernel/cli/CLIParser.hpp"
#include "bases/kernel/cli/Commands.hpp"

namespace qvn::addons::gui {

namespace fs = std::filesystem;

fs::path executablePath() {
  if (const std::optional<std::string> configured = kernel::exePathSetting(); configured && !configured->empty())
    return *configured;
  std::error_code error;
  // Where this link cannot be read, the bare name "qvn" stands in, whose parent path is empty.
  const fs::path running = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path("qvn") : running;
}

int runFormProcedure(const kernel::ParsedArguments& formValues, const fs::path& exePath, const FormRunHooks& hooks) {
  const auto logger = kernel::getLogger("gui");
  if (!kernel::validateCompatibleWithServer([&](std::string_view message) { hooks.showError(std::string(message)); }))
    return 1;

  kernel::ParsedArguments args;
  try {
    args = parseAdvancedArguments(formValues, exePath);
  } catch (const kernel::ParseError& error) {
    return kernel::configureCLIParser()->errorExit(error.what());
  }

  // The preference can only switch encryption on; when it is off, a value already in args stays.
  if (loadGUIPreferences().e2eeEnabled) {
    args.e2ee = true;
    logger->info("E2EE encryption enabled from preferences: True");
  }

  try {
    if (const std::optional<int> status = kernel::processArgumentsAndCommands(args)) return *status;
  } catch (const std::exception& error) {
    logger->warn("Error during argument validation: {}", error.what());
  }

  // Both are needed: a direct share has no upload to continue.
  if (args.upload && args.file) {
    const ResumeAvailability offer = checkResumeAvailability(*args.file, *args.upload);
    if (offer.canResume && offer.info) {
      if (hooks.askResume(*args.file, *offer.info)) {
        args.resume = true;
        logger->info("User chose to resume upload for {}", *args.file);
      } else {
        logger->info("User chose not to resume upload for {}", *args.file);
      }
    }
  }
  return hooks.share(args);
}

}  // namespace qvn::addons::gui
