/*
 * Decides how the program was started and runs the matching front end. The command line is parsed
 * in two phases: global options first, which settle logging, version and main help, then the whole
 * line, with a default command inserted if none was given. Downloads branch off early; what the
 * general command processing leaves unhandled ends in file sharing, the same flow the window calls
 * back into.
 */
#include "app/Entry.hpp"

#include "app/AddonRecord.hpp"
#include "app/DownloadFlow.hpp"
#include "app/Interrupts.hpp"
#include "app/ShareFlow.hpp"
#include "app/StartUp.hpp"
#include "app/TopLevel.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/Version.hpp"
#include "bases/kernel/cli/CLIParser.hpp"
#include "bases/kernel/cli/Commands.hpp"
#include "bases/kernel/cli/LoggingSetup.hpp"
#include "bases/kernel/cli/PasswordInput.hpp"
#include "bases/kernel/cli/VersionReport.hpp"

namespace qvn {

namespace {

void printHelp(const kernel::CLIParsers& parsers) {
  std::string text = parsers.help();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  kernel::flushPrint(text);
}

}  // namespace

int runGUIMain() {
  kernel::SettingsGetter& settings = kernel::SettingsGetter::getInstance();
  if (settings.hasGUISupport()) {
    const auto gui = loadedAddonRecord("GUI");
    // Both the record and its slot can be missing even though support was reported; either case
    // falls through to the error message and status 1.
    if (gui && gui->runGUIMain) {
      return gui->runGUIMain(
          [](kernel::ParsedArguments& args) {
            ShareOptions options;
            options.desktop = true;
            return processFileSharing(args, options);
          });
    }
  }
  kernel::flushPrintError("GUI support not available. Install required dependencies or use CLI mode.");
  return 1;
}

int runCLIMain(const std::vector<std::string>& arguments, const std::string& programName) {
  const std::unique_ptr<kernel::CLIParsers> parsers = kernel::configureCLIParser(programName);
  if (arguments.empty() || (arguments.size() == 1 && arguments.front() == "--cli")) {
    printHelp(*parsers);
    return 0;
  }

  kernel::GlobalOptions global;
  try {
    global = parsers->parseGlobalOptions(arguments);
  } catch (const kernel::ParseError& error) {
    return parsers->errorExit(error.what());
  }
  // Applied before the second parse, so the rest of the run already logs at the chosen level.
  if (global.logLevel) kernel::configureLogging(*global.logLevel);
  if (global.version) {
    kernel::showVersion();
    return 0;
  }
  // -h before any command asks for the main help, not the default command's.
  if (global.rest.empty() || global.rest.front() == "-h" || global.rest.front() == "--help") {
    printHelp(*parsers);
    return 0;
  }

  // The second phase parses the full line again, global options included, so the command is
  // inserted into a copy of it rather than into the leftovers.
  std::vector<std::string> full = arguments;
  const std::string& first = global.rest.front();
  if (!parsers->isCommand(first)) {
    const bool isLink = first.rfind("https://", 0) == 0 || first.rfind("http://", 0) == 0;
    // The first leftover argument sits after the global options that phase one took.
    std::size_t at = 0;
    // A global option's value may equal the first leftover, so the text alone does not settle the
    // position. It counts only if all arguments before it parse as global options with nothing
    // left over. With "OPT a a", where OPT takes a value, index 1 fails because OPT lacks its
    // value; index 2 fits, giving "OPT a share a". If no index fits, the command goes at the end.
    for (; at < full.size(); ++at) {
      if (full[at] != first) continue;
      try {
        if (parsers->parseGlobalOptions({full.begin(), full.begin() + static_cast<std::ptrdiff_t>(at)}).rest.empty())
          break;
      } catch (const kernel::ParseError&) {
      }
    }
    full.insert(full.begin() + static_cast<std::ptrdiff_t>(std::min(at, full.size())), isLink ? "download" : "share");
  }

  kernel::ParsedArguments args;
  try {
    args = parsers->parse(full);
  } catch (const kernel::HelpRequested& help) {
    std::string text = help.text();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    kernel::flushPrint(text);
    return 0;
  } catch (const kernel::ParseError& error) {
    return parsers->errorExit(error.what());
  }

  if (!args.command) {
    printHelp(*parsers);
    return 0;
  }
  // Checked before the password is resolved, so a share that cannot run ends here first.
  if (*args.command == "share" && !args.file) {
    return parsers->errorExit("the following arguments are required: FILE_OR_FOLDER");
  }
  if (*args.command == "download" || *args.command == "share") {
    args.authPassword = kernel::resolveAuthPassword(args.authPassword);
  }
  // Returns ahead of the general command processing and the server compatibility check, which
  // downloads therefore skip.
  if (*args.command == "download") return processDownload(args);
  // A status means the command is finished; an absent one lets the run go on to sharing.
  if (const std::optional<int> status = kernel::processArgumentsAndCommands(args)) return *status;
  if (!kernel::validateCompatibleWithServer()) return 1;
  return processFileSharing(args);
}

int main(const std::vector<std::string>& arguments) {
  try {
    if (isCLIMode()) {
      // The first argument is the program name; the test for an empty list keeps the start
      // iterator from moving past the end.
      std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
      // A bare start asked for the window; say why the command line answers instead.
      if (rest.empty() && kernel::SettingsGetter::getInstance().hasGUISupport() && !kernel::hasDisplaySetting())
        kernel::flushPrintError(
            "No display found (DISPLAY is not set): the window cannot open, using the command line.");
      std::string program = arguments.empty() ? "qvn" : arguments.front();
      // Keeps only the last path component: "/usr/bin/qvn" becomes "qvn".
      if (const auto slash = program.find_last_of('/'); slash != std::string::npos) program = program.substr(slash + 1);
      return runCLIMain(rest, program);
    }
    return runGUIMain();
  } catch (...) {
    // Interrupts that reach this point end with status 0, unlike those processDownload handles
    // itself with 130; other exceptions go on to the caller.
    if (!isUserInterrupt(std::current_exception())) throw;
    printExitOnUserRequest();
    return 0;
  }
}

}  // namespace qvn
