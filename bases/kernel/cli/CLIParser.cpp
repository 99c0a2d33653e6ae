/*
 * Turns an argument list into ParsedArguments with CLI11, and lays out help and errors itself.
 * configureCLIParser builds the set of commands, each a Command record that pairs a CLI::App with
 * its value checks, bare-value defaults and required positionals. parse uses parseGlobalOptions to
 * find the command name, hands the arguments after it to that command's App, runs the checks and
 * copies the results out. Options that were put on an App directly, not through Command::option or
 * Command::flag, come out as extras. CLI11's structural errors and failed checks both leave as
 * ParseError.
 */
#include "bases/kernel/cli/CLIParser.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "bases/kernel/QVNEvent.hpp"
#include "bases/kernel/cli/CLIEvents.hpp"
#include "bases/kernel/cli/CommandRegistry.hpp"
#include "bases/kernel/cli/Validators.hpp"

namespace qvn::kernel {

namespace {

constexpr const char* DESCRIPTION = "Quorvane makes file sharing fast, simple, and secure.";
// Stands in for the value of a bare --upload and then passes the same check as a typed one, so it
// has to stay a label that validateRetention accepts. The help text of --upload spells it out
// separately.
constexpr const char* DEFAULT_UPLOAD_LABEL = "6 hours";
constexpr const char* LOG_LEVEL_HELP =
    "Set logging level (DEBUG, INFO, WARNING, ERROR) or path to logging config JSON file (default: WARNING)";

// Checks (and may normalise) one value; throws ArgumentTypeError with the user-facing message.
using ValueCheck = std::function<void(std::string&)>;

// CLI11's parse overload for a vector takes the arguments from the back, so the list has to be
// reversed or it would be read last to first.
std::vector<std::string> reversed(std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  return args;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// "-5" and "-.5" are values, not options, as long as no option looks like a number.
bool looksLikeNegativeNumber(const std::string& token) {
  if (token.size() < 2 || token[0] != '-') return false;
  const std::string body = token.substr(1);
  const auto dot = body.find('.');
  const auto allDigits = [](const std::string& part) {
    return std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  if (dot == std::string::npos) return allDigits(body);
  const std::string whole = body.substr(0, dot);
  const std::string fraction = body.substr(dot + 1);
  // The whole part may be empty but the fraction may not: "-.5" is a number, while "-5." is not
  // and counts as an option.
  return !fraction.empty() && allDigits(whole) && allDigits(fraction);
}

// A lone "-" is a value, not an option, as in "--output -".
bool isOptionLike(const std::string& token) {
  return token.size() > 1 && token[0] == '-' && !looksLikeNegativeNumber(token);
}

// "--preferred-tunnel" → "preferredTunnel".
std::string fieldName(const std::string& longName) {
  std::string out;
  bool upper = false;
  for (char c : longName) {
    if (c == '-') {
      // A dash capitalises the next letter only once something has been written, so leading dashes
      // just vanish.
      upper = !out.empty();
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// The name an error message uses for an option: its first long name, else its first name.
std::string displayName(const CLI::Option& option) {
  if (!option.get_lnames().empty()) return "--" + option.get_lnames().front();
  if (!option.get_snames().empty()) return "-" + option.get_snames().front();
  return option.get_name();
}

// Gives nothing both when the option was not used and when this App has no such option. parse
// relies on the second case to ask every command for the same list of names.
std::optional<std::string> lastValue(const CLI::App& app, const std::string& name) {
  const CLI::Option* option = app.get_option_no_throw(name);
  if (option == nullptr || option->count() == 0 || option->results().empty()) return std::nullopt;
  return option->results().back();
}

bool flagGiven(const CLI::App& app, const std::string& name) {
  const CLI::Option* option = app.get_option_no_throw(name);
  return option != nullptr && option->count() > 0;
}

// Help layout shared by the main parser and every command: two-space indented invocations, texts
// from column 24 (on a line of their own under a longer invocation), wrapped at 80 columns.
constexpr std::size_t HELP_COLUMN = 24;
constexpr std::size_t HELP_WIDTH = 80;

// Writes one row of help. "  -h, --help" is 12 characters and gets 12 spaces of padding, while "
// --log-level LEVEL_OR_FILE" is 27 and pushes its text to the next line. Runs of white space in
// the text, line breaks included, shrink to one space.
void helpRow(std::ostream& out, const std::string& left, const std::string& text) {
  out << left;
  std::size_t column = left.size();
  // Keeps a gap of at least two spaces: 22 characters still share the line with the text, 23 do
  // not.
  if (column + 2 > HELP_COLUMN) {
    out << "\n";
    column = 0;
  }
  out << std::string(HELP_COLUMN - column, ' ');
  column = HELP_COLUMN;
  std::istringstream words(text);
  std::string word;
  bool first = true;
  while (words >> word) {
    // The first word is written without this test, so a word longer than the 56 available columns
    // overflows instead of leaving an empty row before it.
    if (!first && column + 1 + word.size() > HELP_WIDTH) {
      out << "\n" << std::string(HELP_COLUMN, ' ');
      column = HELP_COLUMN;
    } else if (!first) {
      out << ' ';
      ++column;
    }
    out << word;
    column += word.size();
    first = false;
  }
  out << "\n";
}

}  // namespace

// What the program knows about one command beyond its CLI::App. The option pointers held here
// belong to app and are valid only as long as it lives.
struct CLIParsers::Command {
  std::string name;
  std::string help;
  std::unique_ptr<CLI::App> app;
  // Run by parse after CLI11 has finished, not installed as CLI11 validators, so parse decides the
  // order and the wording of the errors.
  std::map<const CLI::Option*, ValueCheck> checks;
  std::set<const CLI::Option*> builtin;  // options that map to ParsedArguments fields
  std::vector<const CLI::Option*> requiredPositionals;
  std::map<std::string, std::string> optionalValueDefaults;  // "--upload" → value when given bare

  // Adds an option that takes a value, or a positional when the name has no dashes, such as
  // "file". Recording it in builtin keeps it out of the extras that parse collects.
  CLI::Option* option(const std::string& names, const std::string& description, const std::string& typeName,
                      ValueCheck check = {}) {
    CLI::Option* opt = app->add_option(names, description);
    opt->type_name(typeName);
    // Lets an option be repeated with the last value winning; CLI11's default policy would reject
    // the repetition.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // An empty check is not stored, because parse calls whatever it finds in the map.
    if (check) checks[opt] = std::move(check);
    builtin.insert(opt);
    return opt;
  }
  CLI::Option* flag(const std::string& names, const std::string& description) {
    CLI::Option* opt = app->add_flag(names)->description(description);
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    builtin.insert(opt);
    return opt;
  }
};

CLIParsers::CLIParsers(std::string programName) : programName_(std::move(programName)) {
  global_ = std::make_unique<CLI::App>("", programName_);
  // Without arguments this removes the help flag, so -h stays among the leftover arguments instead
  // of raising CallForHelp.
  global_->set_help_flag();
  global_->allow_extras(true);
  addGlobalOptions(*global_, false);

  main_ = std::make_unique<CLI::App>(DESCRIPTION, programName_);
  addGlobalOptions(*main_, true);
}

// Defined here because Command is incomplete in the header, and destroying the unique_ptrs to it
// needs the full type.
CLIParsers::~CLIParsers() = default;

void CLIParsers::addGlobalOptions(CLI::App& app, bool) const {
  app.add_flag("--version")
      ->description("Show version information and enabled addons")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--cli")
      ->description("Run in CLI mode without GUI (optional)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The level is taken as raw text here; parseGlobalOptions validates it after the parse.
  app.add_option("--log-level", LOG_LEVEL_HELP)
      ->type_name("LEVEL_OR_FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The returned reference stays valid while more commands are added, since each Command has its own
// heap allocation and the vector moves only the pointers. Duplicate names are not refused here;
// configureCLIParser tests for them before it calls this for addon commands.
CLIParsers::Command& CLIParsers::addCommand(const std::string& name, const std::string& help) {
  auto command = std::make_unique<Command>();
  command->name = name;
  command->help = help;
  command->app = std::make_unique<CLI::App>(help, programName_ + " " + name);
  command->app->allow_extras(true);  // unrecognised arguments are reported after the values are checked
  // The global options are repeated on each command so that they may also follow its name, as in
  // "qvn share --cli".
  command->option("--log-level", LOG_LEVEL_HELP, "LEVEL_OR_FILE", [](std::string& v) { v = validateLogLevel(v); });
  command->flag("--version", "Show version information and enabled addons");
  command->flag("--cli", "Run in CLI mode without GUI (optional)");
  commands_.push_back(std::move(command));
  // Has to grow together with commands_: isCommand looks here, and parse then expects to find a
  // Command of that name.
  commandNames_.push_back(name);
  return *commands_.back();
}

void CLIParsers::addShareCommand() {
  Command& share = addCommand("share", "Share a file (default command)");
  // Not listed in requiredPositionals, so parse accepts a share command without a file.
  share.option("file", "Choose a file or folder you want to share", "FILE_OR_FOLDER");
  share.option("--json", "Output link and settings to a JSON file", "JSON_FILE");
  share.option(
      "--upload", "Upload file to Quorvane server to share it (Share duration after upload). Default: 6 hours",
      "{" +
          [] {
            std::vector<std::string> labels;
            // The choices shown come from the retention table, so the help follows any change to
            // it.
            for (const auto& [label, duration] : retentionTimes()) labels.push_back(label);
            return join(labels, ",");
          }() +
          "}",
      [](std::string& v) { v = validateRetention(v); });
  share.optionalValueDefaults["--upload"] = DEFAULT_UPLOAD_LABEL;
  share.flag("--resume", "Resume a previously interrupted upload (requires previous upload session to exist)");
  share.option("--pause", "Pause upload at specified percentage (1-99, requires --upload)", "PERCENTAGE",
               [](std::string& v) { validateInteger(v); });
  share.option("--max-downloads",
               "Maximum number of downloads before the server automatically shuts down (P2P mode only). 0 means "
               "unlimited.",
               "MAX_DOWNLOADS", [](std::string& v) { validateMaxDownloads(v); });
  share.option("--timeout",
               "Timeout in seconds before the server automatically shuts down (P2P mode only). 0 means no timeout.",
               "TIMEOUT", [](std::string& v) { validateTimeout(v); });
  share.option("--port", "Port number for local server (1024-65535, default: auto-detect available port)", "PORT",
               [](std::string& v) { validatePort(v); });
  share.option("--auth-user", "Username for HTTP Basic Authentication (default: 'qvn')", "USERNAME");
  share.option("--auth-password",
               "Password for HTTP Basic Authentication (enables auth protection; '-' asks for it; default: "
               "$QVN_AUTH_PASSWORD)",
               "PASSWORD");
  share.flag("--force-relay",
             "Force relayed P2P mode, disable direct WebRTC connections (can be overridden by ?webrtc=on URL "
             "parameter)");
  share.flag("--e2ee", "Enable end-to-end encryption for file sharing (both HTTP and WebRTC)");
  share.flag("--e2ee-link",
             "End-to-end encryption with the key in the link's fragment (after '#'), which never reaches the "
             "relay; the key exchange is refused. Implies --e2ee");
  share.flag("--qr", "Also print the link as a QR code, for a phone's camera");
}

void CLIParsers::addDownloadCommand() {
  Command& download = addCommand("download", "Download a file from Quorvane URL");
  // Required through the record, not through CLI11, so that parse can report a missing URL itself,
  // after bad values and unknown arguments.
  download.requiredPositionals.push_back(download.option("url", "Quorvane URL to download from", "URL"));
  download.option("--output,-o", "Output file path (default: use filename from server; '-' for standard output)",
                  "PATH");
  download.flag("--resume", "Resume incomplete download (like curl -C), otherwise overwrite existing file");
  download.option("--auth-user", "Username for HTTP Basic Authentication (default: 'qvn')", "USERNAME");
  download.option("--auth-password",
                  "Password for HTTP Basic Authentication ('-' asks for it; default: $QVN_AUTH_PASSWORD)", "PASSWORD");
  download.flag("--quiet,-q", "Print nothing but errors");
}

CLI::App* CLIParsers::commandParser(const std::string& name) {
  for (auto& command : commands_) {
    if (command->name == name) return command->app.get();
  }
  return nullptr;
}

bool CLIParsers::isCommand(const std::string& token) const {
  return std::find(commandNames_.begin(), commandNames_.end(), token) != commandNames_.end();
}

namespace {

// Turns CLI11's structural errors into the argparse wording the program promises.
[[noreturn]] void rethrowAsParseError(const CLI::ParseError& error) {
  std::string what = error.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // The message of an ArgumentMismatch starts with the option's name and a colon, so the part
    // before the colon is the name: "--json: ..." becomes "argument --json: expected one
    // argument".
    const std::string name = what.substr(0, what.find(':'));
    throw ParseError("argument " + name + ": expected one argument");
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) throw ParseError("argument " + what);
  throw ParseError(what);
}

}  // namespace

// Picks global options out of the whole list, including those after the command: "share --cli
// a.txt" sets cli and leaves {"share", "a.txt"}. Unknown options and -h also stay in rest. A
// --log-level with a missing or invalid value throws ParseError.
GlobalOptions CLIParsers::parseGlobalOptions(const std::vector<std::string>& args) {
  // A fresh parser per call, so that nothing from an earlier parse lingers.
  CLI::App app("", programName_);
  app.set_help_flag();
  app.allow_extras(true);
  addGlobalOptions(app, false);
  try {
    app.parse(reversed(args));
  } catch (const CLI::ParseError& error) {
    rethrowAsParseError(error);
  }
  GlobalOptions out;
  out.version = flagGiven(app, "--version");
  out.cli = flagGiven(app, "--cli");
  if (auto level = lastValue(app, "--log-level")) {
    try {
      out.logLevel = validateLogLevel(*level);
    } catch (const ArgumentTypeError& error) {
      throw ParseError(std::string("argument --log-level: ") + error.what());
    }
  }
  out.rest = app.remaining();
  return out;
}

ParsedArguments CLIParsers::parse(const std::vector<std::string>& args) {
  // Split at the command name: the global options before it, the command's own arguments after it.
  const GlobalOptions all = parseGlobalOptions(args);
  // The first leftover has to be the command name. A bare path is refused here, so a caller that
  // wants it to mean "share" must insert the command first.
  if (all.rest.empty() || !isCommand(all.rest.front())) {
    throw ParseError("the following arguments are required: command");
  }
  // The command is the first argument that phase one left over; everything before it is global options.
  GlobalOptions head;
  std::size_t commandAt = 0;
  for (; commandAt < args.size(); ++commandAt) {
    // Looks for the position of the name in the original list, where an option's value may be the
    // same word. In "--log-level share share f", if "share" passes as a level, the first one
    // leaves --log-level without a value, so that attempt throws and the search goes on to index
    // 2.
    if (args[commandAt] != all.rest.front()) continue;
    try {
      head = parseGlobalOptions({args.begin(), args.begin() + static_cast<std::ptrdiff_t>(commandAt)});
    } catch (const ParseError&) {
      continue;
    }
    // No leftovers means that only global options come before this position. head then keeps
    // exactly those options for the merge further down.
    if (head.rest.empty()) break;
  }
  // Also guards the lines below, which index args at commandAt.
  if (commandAt == args.size()) throw ParseError("the following arguments are required: command");

  Command* command = nullptr;
  for (auto& candidate : commands_) {
    if (candidate->name == args[commandAt]) command = candidate.get();
  }
  std::vector<std::string> tail(args.begin() + static_cast<std::ptrdiff_t>(commandAt) + 1, args.end());
  // Gives a bare option its default before CLI11 sees it. "--upload" at the end or before "--json"
  // becomes the single token "--upload=6 hours", space included. In "--upload a.txt" the next
  // token is no option, so it is taken as the value and has to pass the retention check.
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto it = command->optionalValueDefaults.find(tail[i]);
    if (it != command->optionalValueDefaults.end() && (i + 1 == tail.size() || isOptionLike(tail[i + 1]))) {
      tail[i] += "=" + it->second;
    }
  }

  CLI::App& app = *command->app;
  try {
    app.parse(reversed(tail));
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a CLI::ParseError, so its handler has to come first, or a request for
    // help would end as an error.
    throw HelpRequested(commandHelp(command->name));
  } catch (const CLI::ParseError& error) {
    rethrowAsParseError(error);
  }

  // Values are checked in the order they were given, then leftovers, then missing positionals.
  std::set<const CLI::Option*> checked;
  for (const CLI::Option* option : app.parse_order()) {
    // A repeated option can occur several times in the parse order, but its results already hold
    // all of its values, so one visit is enough.
    if (!checked.insert(option).second) continue;
    const auto check = command->checks.find(option);
    if (check == command->checks.end()) continue;
    // Values that lose to a later one are checked too: "--port x --port 8080" still fails on the
    // "x". The check works on a copy, so a normalised form is dropped, and validators run again
    // below where their result is kept.
    for (std::string value : option->results()) {
      try {
        check->second(value);
      } catch (const ArgumentTypeError& error) {
        throw ParseError("argument " + displayName(*option) + ": " + error.what());
      }
    }
  }
  // The command's App lets unknown arguments through, so this is the place that rejects them.
  if (!app.remaining().empty()) throw ParseError("unrecognized arguments: " + join(app.remaining(), " "));
  std::vector<std::string> missing;
  for (const CLI::Option* positional : command->requiredPositionals) {
    if (positional->count() == 0) missing.push_back(positional->get_name());
  }
  if (!missing.empty()) throw ParseError("the following arguments are required: " + join(missing, ", "));

  ParsedArguments out;
  out.command = command->name;
  // A global option counts on either side of the command name. For the log level the later one
  // wins: "--log-level INFO share --log-level DEBUG" gives DEBUG.
  out.version = head.version || flagGiven(app, "--version");
  out.cli = head.cli || flagGiven(app, "--cli");
  out.logLevel = head.logLevel;
  if (auto level = lastValue(app, "--log-level")) out.logLevel = validateLogLevel(*level);

  // One list serves all commands: a name that the current command lacks yields an empty value or
  // false, such as url for share.
  out.file = lastValue(app, "file");
  out.json = lastValue(app, "--json");
  out.upload = lastValue(app, "--upload");
  out.resume = flagGiven(app, "--resume");
  if (auto v = lastValue(app, "--pause")) out.pause = validateInteger(*v);
  if (auto v = lastValue(app, "--max-downloads")) out.maxDownloads = validateMaxDownloads(*v);
  if (auto v = lastValue(app, "--timeout")) out.timeout = validateTimeout(*v);
  if (auto v = lastValue(app, "--port")) out.port = validatePort(*v);
  // Assigned only when given, so that the default in ParsedArguments otherwise stands.
  if (auto v = lastValue(app, "--auth-user")) out.authUser = *v;
  // Passed on as typed: neither "-" nor the environment variable named in the help is resolved
  // here.
  out.authPassword = lastValue(app, "--auth-password");
  out.forceRelay = flagGiven(app, "--force-relay");
  out.e2ee = flagGiven(app, "--e2ee");
  out.qr = flagGiven(app, "--qr");
  out.e2eeLink = flagGiven(app, "--e2ee-link");
  out.url = lastValue(app, "url");
  out.output = lastValue(app, "--output");
  out.quiet = flagGiven(app, "--quiet");

  // Whatever the addons added becomes a named extra.
  for (const CLI::Option* option : app.get_options()) {
    // Positionals have no long name, so one that an addon adds does not reach extras; neither does
    // an option with only a short name.
    if (command->builtin.count(option) != 0 || option == app.get_help_ptr() || option->get_lnames().empty()) {
      continue;
    }
    const std::string field = fieldName(option->get_lnames().front());
    if (option->count() > 0) {
      // A maximum of zero values marks a flag, which is stored as the text "true". A given
      // "--my-flag" ends up as extras["myFlag"] = "true".
      out.extras[field] = option->get_items_expected_max() == 0 ? "true"
                          : option->results().empty()           ? ""
                                                                : option->results().back();
    } else if (!option->get_default_str().empty()) {
      // An option that was not given appears only if it has a default, so a field absent from
      // extras means neither a value nor a default.
      out.extras[field] = option->get_default_str();
    }
  }
  return out;
}

std::string CLIParsers::usage() const {
  std::string line = "usage: " + programName_ + " [-h] [--version] [--cli] [--log-level LEVEL_OR_FILE]";
  line += " {" + join(commandNames_, ",") + "} ...";
  return line;
}

// Written by hand, not generated from the main parser, so options that addons put on that parser
// do not show up. A new global option has to be added here, in usage(), in addGlobalOptions and in
// addCommand.
std::string CLIParsers::help() const {
  std::ostringstream out;
  out << usage() << "\n\n" << DESCRIPTION << "\n\n";
  out << "Available commands:\n  {" << join(commandNames_, ",") << "}\n";
  for (const auto& command : commands_) helpRow(out, "    " + command->name, command->help);
  out << "\noptions:\n";
  helpRow(out, "  -h, --help", "show this help message and exit");
  helpRow(out, "  --version", "Show version information and enabled addons");
  helpRow(out, "  --cli", "Run in CLI mode without GUI (optional)");
  helpRow(out, "  --log-level LEVEL_OR_FILE", LOG_LEVEL_HELP);
  out << "\nRun '" << programName_ << " COMMAND --help' for the options of a command.\n";
  out << "A path alone means '" << programName_ << " share PATH', a link alone '" << programName_
      << " download LINK'.\n";
  return out.str();
}

// Reads the command's App on each call, so options added by addons are listed along with the
// built-in ones.
std::string CLIParsers::commandHelp(const std::string& name) const {
  const Command* command = nullptr;
  for (const auto& candidate : commands_) {
    if (candidate->name == name) command = candidate.get();
  }
  if (command == nullptr) return help();
  const CLI::App& app = *command->app;
  const auto isRequired = [command](const CLI::Option* option) {
    return std::find(command->requiredPositionals.begin(), command->requiredPositionals.end(), option) !=
           command->requiredPositionals.end();
  };
  // The value's name: its type name, else the option's name in upper case; in brackets when the value may be left out.
  const auto metavar = [command](const CLI::Option* option) {
    std::string type = option->get_type_name();
    if (type.empty()) {
      type = option->get_lnames().empty() ? option->get_name() : option->get_lnames().front();
      // Turns a name such as "my-option" into "MY_OPTION".
      for (auto& c : type) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const bool optionalValue =
        !option->get_lnames().empty() && command->optionalValueDefaults.count("--" + option->get_lnames().front()) != 0;
    return optionalValue ? "[" + type + "]" : type;
  };

  std::vector<const CLI::Option*> positionals;
  std::vector<const CLI::Option*> options;
  // An option without long and short names is a positional; the help option is left out because
  // its row is written by hand below.
  for (const CLI::Option* option : app.get_options()) {
    if (option == app.get_help_ptr()) continue;
    (option->get_lnames().empty() && option->get_snames().empty() ? positionals : options).push_back(option);
  }

  std::ostringstream out;
  // Gives "usage: qvn download [-h] [options] URL" for download, and ends in "[FILE_OR_FOLDER]"
  // for share, whose positional may be left out.
  out << "usage: " << programName_ << " " << name << " [-h]" << (options.empty() ? "" : " [options]");
  for (const CLI::Option* positional : positionals) {
    out << " " << (isRequired(positional) ? metavar(positional) : "[" + metavar(positional) + "]");
  }
  out << "\n\n" << command->help << "\n";
  if (!positionals.empty()) {
    out << "\npositional arguments:\n";
    for (const CLI::Option* positional : positionals)
      helpRow(out, "  " + metavar(positional), positional->get_description());
  }
  out << "\noptions:\n";
  helpRow(out, "  -h, --help", "show this help message and exit");
  for (const CLI::Option* option : options) {
    const std::string value = option->get_items_expected_max() == 0 ? "" : " " + metavar(option);
    std::string left;
    // Short names come first and each name repeats the value: "--output,-o" becomes "-o PATH,
    // --output PATH".
    for (const auto& shortName : option->get_snames()) left += (left.empty() ? "" : ", ") + ("-" + shortName) + value;
    for (const auto& longName : option->get_lnames()) left += (left.empty() ? "" : ", ") + ("--" + longName) + value;
    helpRow(out, "  " + left, option->get_description());
  }
  return out.str();
}

int CLIParsers::errorExit(const std::string& message) const {
  // Does not end the process: the caller has to use the returned 2 as the exit status. The usage
  // line is the main parser's, even for an error in a command's arguments.
  std::ostringstream out;
  out << usage() << "\n" << programName_ << ": error: " << message << "\n";
  std::cerr << out.str() << std::flush;
  return 2;
}

std::unique_ptr<CLIParsers> configureCLIParser(const std::string& programName) {
  auto parsers = std::make_unique<CLIParsers>(programName);
  // Lives only until this function returns, so subscribers must not keep the reference they get in
  // the event.
  CommandRegistry registry;
  // Fired before any command exists. Addon commands are only collected here and created last,
  // which puts share and download first in the help.
  QVNEvent::cliArgumentsCommandsRegister.trigger(CommandsRegisterEvent(parsers->mainParser(), registry));
  parsers->addShareCommand();
  // Has to follow addShareCommand, because shareParser dereferences the lookup of "share", which
  // is null until then.
  QVNEvent::cliArgumentsShareOptionsRegister.trigger(ParserEvent(parsers->shareParser()));
  parsers->addDownloadCommand();
  for (const auto& [name, entry] : registry.entries()) {
    // A built-in command wins over an addon command of the same name, which is skipped without a
    // message.
    if (parsers->isCommand(name)) continue;
    CLIParsers::Command& command = parsers->addCommand(name, entry.help);
    // The setup function works on the bare App, so the options it adds get no value check from the
    // record and reach the caller through extras.
    if (entry.setupFunction) entry.setupFunction(*command.app);
  }
  return parsers;
}

}  // namespace qvn::kernel
