/*
 * Finds the argument file, turns its lines into a word list headed by "share", and hands that to
 * the command line's own parser. parseAdvancedArguments() layers parser defaults, form values and
 * file values through mergeNamespaces(), and lets parse errors out. parseEarlyArguments() takes
 * only the global options from the same words and treats a failure as having none.
 */
#include "addons/GUI/ArgumentsFile.hpp"

#include <array>
#include <fstream>

#include "addons/GUI/ShellWords.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::addons::gui {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("gui"); }

bool isAccountCommand(const std::string& word) {
  static const std::array<std::string, 4> commands = {"login", "logout", "register", "status"};
  return std::find(commands.begin(), commands.end(), word) != commands.end();
}

// These overloads define what counts as set for each kind of field. An optional counts as soon as
// it holds a value, even false or zero.
template <typename T>
void takeIfSet(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}
// A plain false cannot be told from an absent flag, so a later layer can switch such a flag on but
// not off.
void takeIfSet(bool& into, bool from) {
  if (from) into = true;
}
void takeIfSet(int& into, int from) {
  if (from != 0) into = from;
}
void takeIfSet(std::string& into, const std::string& from) {
  if (!from.empty()) into = from;
}

}  // namespace

std::optional<fs::path> findArgumentsFile(const fs::path& executablePath) {
  // With an error code, a path that cannot be checked counts as missing instead of throwing.
  std::error_code error;
  const fs::path beside = executablePath.parent_path() / ARGUMENTS_FILE_NAME;
  if (fs::exists(beside, error)) {
    logger()->info("Found {} in executable directory: {}", ARGUMENTS_FILE_NAME, beside.string());
    return beside;
  }
  const fs::path stored = kernel::StorageLocator::getInstance().findConfig(ARGUMENTS_FILE_NAME);
  if (fs::exists(stored, error)) return stored;
  return std::nullopt;
}

std::vector<std::string> convertFileToArgv(const fs::path& path, bool shareOnly) {
  // "share" is present even when the file gives nothing, so callers test for size() <= 1 to detect
  // an empty result.
  std::vector<std::string> argv = {"share"};
  std::ifstream in(path);
  if (!in) {
    logger()->warn("Error reading {}: cannot open {}", ARGUMENTS_FILE_NAME, path.string());
    return argv;
  }
  std::string raw;
  // The number also advances on skipped lines, so warnings match the line numbers in the file.
  for (int number = 1; std::getline(in, raw); ++number) {
    const std::string line(util::asciiTrim(raw));
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> words;
    try {
      words = splitShellWords(line);
    } catch (const ShellSyntaxError& error) {
      logger()->warn("Invalid syntax in {} line {}: {} - {}", ARGUMENTS_FILE_NAME, number, line, error.what());
      // A malformed line costs only itself; the lines after it are still used.
      continue;
    }
    // The front() call below needs at least one word.
    if (words.empty()) continue;
    // Only the first word is tested, and the whole line goes with it: "login a b" adds nothing,
    // while "a login" is kept.
    if (shareOnly && isAccountCommand(words.front())) {
      logger()->debug("Skipping non-share command in GUI mode: {}", words.front());
      continue;
    }
    // Lines are joined into one command: "a b" followed by "c" gives share a b c.
    argv.insert(argv.end(), words.begin(), words.end());
  }
  // After a read error the words gathered so far are dropped, so a run never uses just part of the
  // file.
  if (in.bad()) {
    logger()->warn("Error reading {}: read failed", ARGUMENTS_FILE_NAME);
    return {"share"};
  }
  return argv;
}

std::optional<kernel::GlobalOptions> parseEarlyArguments(const fs::path& executablePath) {
  try {
    const std::optional<fs::path> file = findArgumentsFile(executablePath);
    if (!file) return std::nullopt;
    const std::vector<std::string> argv = convertFileToArgv(*file);
    if (argv.size() <= 1) return std::nullopt;
    const auto parsers = kernel::configureCLIParser();
    // The leading "share" is left out, as only global options are parsed here.
    return parsers->parseGlobalOptions({argv.begin() + 1, argv.end()});
  } catch (const std::exception& error) {
    logger()->debug("No early arguments found in {}: {}", ARGUMENTS_FILE_NAME, error.what());
    return std::nullopt;
  }
}

kernel::ParsedArguments mergeNamespaces(const kernel::ParsedArguments& base, const kernel::ParsedArguments& over) {
  kernel::ParsedArguments merged = base;
  takeIfSet(merged.command, over.command);
  takeIfSet(merged.version, over.version);
  takeIfSet(merged.cli, over.cli);
  takeIfSet(merged.logLevel, over.logLevel);
  // A path that no longer exists is dropped with a warning, and the base's file stays in place.
  if (over.file) {
    std::error_code error;
    if (fs::exists(*over.file, error))
      merged.file = over.file;
    else
      logger()->warn("File specified in {} does not exist: {}", ARGUMENTS_FILE_NAME, *over.file);
  }
  takeIfSet(merged.json, over.json);
  takeIfSet(merged.upload, over.upload);
  takeIfSet(merged.resume, over.resume);
  // takeIfSet() would accept an optional holding 0, so zero is ruled out by hand, here and for the
  // port.
  if (over.pause && *over.pause != 0) merged.pause = over.pause;
  takeIfSet(merged.maxDownloads, over.maxDownloads);
  takeIfSet(merged.timeout, over.timeout);
  if (over.port && *over.port != 0) merged.port = over.port;
  takeIfSet(merged.authUser, over.authUser);
  takeIfSet(merged.authPassword, over.authPassword);
  takeIfSet(merged.forceRelay, over.forceRelay);
  takeIfSet(merged.e2ee, over.e2ee);
  takeIfSet(merged.qr, over.qr);
  takeIfSet(merged.e2eeLink, over.e2eeLink);
  takeIfSet(merged.url, over.url);
  takeIfSet(merged.output, over.output);
  takeIfSet(merged.quiet, over.quiet);
  for (const auto& [field, value] : over.extras) {
    // Extras are held as text, so "0" and "false" are the unset forms here and cannot override a
    // value from base.
    if (!value.empty() && value != "0" && value != "false") merged.extras[field] = value;
  }
  return merged;
}

kernel::ParsedArguments parseAdvancedArguments(const kernel::ParsedArguments& formValues,
                                               const fs::path& executablePath) {
  const auto parsers = kernel::configureCLIParser();
  // Parsing a bare "share" yields the command line's defaults, which fill whatever the form leaves
  // unset.
  kernel::ParsedArguments merged = mergeNamespaces(parsers->parse({"share"}), formValues);
  const std::optional<fs::path> file = findArgumentsFile(executablePath);
  if (!file) {
    logger()->debug("No {} found, using GUI arguments with CLI defaults", ARGUMENTS_FILE_NAME);
    return merged;
  }
  kernel::flushPrint("Loading advanced arguments from: " + file->string());
  const std::vector<std::string> argv = convertFileToArgv(*file);
  if (argv.size() <= 1) {
    logger()->debug("No valid arguments found in {}", ARGUMENTS_FILE_NAME);
    return merged;
  }
  merged = mergeNamespaces(merged, parsers->parse(argv));
  // The count is of words after "share", so an option with a separate value counts as two.
  logger()->info("Successfully merged {} arguments from {}", argv.size() - 1, ARGUMENTS_FILE_NAME);
  return merged;
}

}  // namespace qvn::addons::gui
