/*
 * Drives the command-line parser with argument vectors and checks the parsed fields, the exact
 * error texts, the help output and the hooks addons use to add commands and options. Table tests
 * pair an input with its expected value or message. The fixture registers the events before a test
 * and resets the shared event service after it, because building a parser reads whatever observers
 * are subscribed at that moment. Two helpers build a new parser per call; tests that need several
 * calls on one parser hold it themselves. The password test also swaps the process environment and
 * standard input, and puts both back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <optional>

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "bases/kernel/EventService.hpp"
#include "bases/kernel/QVNEvent.hpp"
#include "bases/kernel/cli/CLIEvents.hpp"
#include "bases/kernel/cli/CLIParser.hpp"
#include "bases/kernel/cli/CommandRegistry.hpp"
#include "bases/kernel/cli/PasswordInput.hpp"
#include "bases/kernel/cli/Validators.hpp"

namespace qvn {
namespace {

using Args = std::vector<std::string>;

class ParserTest : public ::testing::Test {
 protected:
  // The event registration has to precede configureCLIParser, and the addon test also subscribes
  // to these events directly.
  void SetUp() override { kernel::QVNEvent::registerAll(); }
  // The event service is a process-wide singleton, and the addon test leaves its observers
  // subscribed, so the reset runs after each test rather than in the tests themselves.
  void TearDown() override { kernel::EventService::getInstance().reset(); }

  // The parser is a temporary that lives until the end of the statement; the result is returned by
  // value and does not depend on it.
  static kernel::ParsedArguments parse(const Args& args) { return kernel::configureCLIParser()->parse(args); }
  // Turns a rejected command line into its message, so that a table can compare plain strings.
  static std::string parseError(const Args& args) {
    try {
      kernel::configureCLIParser()->parse(args);
    } catch (const kernel::ParseError& error) {
      return error.what();
    }
    // A marker no expected message equals: a command line that is accepted by mistake shows up as
    // a mismatch instead of passing.
    return "<no error>";
  }
};

// One row of the integer table. An empty error means the text must be accepted, and value is
// compared just in that case.
struct ValidatorCase {
  std::string text;
  // A plain function pointer lets validators for different options share one table, as long as
  // they take a string and return an int.
  int (*validate)(const std::string&);
  std::string error;  // empty: accepted
  int value;
};

TEST(ValidatorsTest, IntegerValidatorsTable) {
  // The port rows sit on the limits: 1024 and 65535 pass, 65536 fails. Zero is a legal timeout,
  // while negative numbers get a different message from text that is no integer. The last row
  // shows that an oversized number is not an error: 99999999999 is clamped to 2147483647, the
  // largest 32-bit int.
  const std::vector<ValidatorCase> cases = {
      {"1024", kernel::validatePort, "", 1024},
      {"65535", kernel::validatePort, "", 65535},
      {"80", kernel::validatePort, "Port 80 is out of valid range (1024-65535)", 0},
      {"65536", kernel::validatePort, "Port 65536 is out of valid range (1024-65535)", 0},
      {"abc", kernel::validatePort, "Invalid port number: abc", 0},
      {"12.5", kernel::validatePort, "Invalid port number: 12.5", 0},
      {"0", kernel::validateTimeout, "", 0},
      {"30", kernel::validateTimeout, "", 30},
      {"-5", kernel::validateTimeout, "Timeout -5 cannot be negative", 0},
      {"soon", kernel::validateTimeout, "Invalid timeout value: soon", 0},
      {"3", kernel::validateMaxDownloads, "", 3},
      {"-1", kernel::validateMaxDownloads, "Max downloads -1 cannot be negative", 0},
      {"x", kernel::validateMaxDownloads, "Invalid max downloads value: x", 0},
      {"99999999999", kernel::validateTimeout, "", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(c.validate(c.text), c.value);
    } else {
      // Written out instead of using EXPECT_THROW because the message matters as well as the
      // exception type.
      try {
        c.validate(c.text);
        // Records a failure without leaving the test, so the remaining rows still run.
        ADD_FAILURE() << "accepted";
      } catch (const kernel::ArgumentTypeError& error) {
        EXPECT_EQ(error.what(), c.error);
      }
    }
  }
}

TEST(ValidatorsTest, LogLevelAcceptsLevelsInAnyCaseAndExistingPaths) {
  EXPECT_EQ(kernel::validateLogLevel("debug"), "DEBUG");
  EXPECT_EQ(kernel::validateLogLevel("Warning"), "WARNING");
  EXPECT_EQ(kernel::validateLogLevel("critical"), "CRITICAL");
  // An argument that is no level name but names an existing path comes back unchanged, without the
  // upper-casing that levels get.
  EXPECT_EQ(kernel::validateLogLevel(QVN_SOURCE_ROOT), QVN_SOURCE_ROOT);
  EXPECT_THROW(kernel::validateLogLevel("verbose"), kernel::ArgumentTypeError);
  try {
    kernel::validateLogLevel("trace");
  } catch (const kernel::ArgumentTypeError& error) {
    // The message quotes the text as typed, in lower case, and lists the accepted levels in upper
    // case.
    EXPECT_STREQ(error.what(), "Invalid log level 'trace'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL");
  }
}

// Gives each option a value different from its default, so a value landing in the wrong field is
// noticed. The two options left out, --upload and --resume, must stay unset.
TEST_F(ParserTest, ShareOptionsReachTheirFields) {
  const kernel::ParsedArguments a =
      parse({"share", "f.txt", "--port", "2000", "--timeout", "10", "--max-downloads", "2", "--auth-user", "bob",
             "--auth-password", "pw", "--force-relay", "--e2ee", "--json", "out.json", "--pause", "40"});
  EXPECT_EQ(a.command, "share");
  EXPECT_EQ(a.file, "f.txt");
  EXPECT_EQ(a.port, 2000);
  EXPECT_EQ(a.timeout, 10);
  EXPECT_EQ(a.maxDownloads, 2);
  EXPECT_EQ(a.authUser, "bob");
  EXPECT_EQ(a.authPassword, "pw");
  EXPECT_TRUE(a.forceRelay);
  EXPECT_TRUE(a.e2ee);
  EXPECT_EQ(a.json, "out.json");
  EXPECT_EQ(a.pause, 40);
  EXPECT_FALSE(a.upload);
  EXPECT_FALSE(a.resume);
}

TEST_F(ParserTest, DefaultsWhenNothingIsGiven) {
  const kernel::ParsedArguments a = parse({"share", "f"});
  // The user name has a default but the password has none, so a default name by itself does not
  // mean that authentication was asked for.
  EXPECT_EQ(a.authUser, "qvn");
  EXPECT_FALSE(a.authPassword);
  EXPECT_FALSE(a.port);
  EXPECT_EQ(a.timeout, 0);
  EXPECT_EQ(a.maxDownloads, 0);
  EXPECT_FALSE(a.logLevel);
  EXPECT_FALSE(a.version);
  EXPECT_FALSE(a.e2ee);
  EXPECT_FALSE(a.e2eeLink);
}

// The name --e2ee-link begins with --e2ee, so matching by prefix would set the wrong flag. It must
// set its own field and leave the other one false.
TEST_F(ParserTest, E2EELinkIsItsOwnFlag) {
  const kernel::ParsedArguments a = parse({"share", "f", "--e2ee-link"});
  EXPECT_TRUE(a.e2eeLink);
  EXPECT_FALSE(a.e2ee);
  EXPECT_EQ(a.file, "f");
}

// The value of --upload may be left out, so the parser has to decide whether the next argument
// belongs to it.
TEST_F(ParserTest, UploadOptionalValueTable) {
  struct Case {
    Args args;
    std::optional<std::string> upload;
    std::optional<std::string> file;
  };
  // With nothing or another option after --upload, the value becomes "6 hours"; in the second row
  // --e2ee follows, so f is still the file. An argument that does follow is taken as the duration,
  // as with "1 week". The equals form binds the value explicitly, and without the option the field
  // stays empty.
  const std::vector<Case> cases = {
      {{"share", "f", "--upload"}, "6 hours", "f"},
      {{"share", "--upload", "--e2ee", "f"}, "6 hours", "f"},
      {{"share", "--upload", "1 week", "f"}, "1 week", "f"},
      {{"share", "--upload=3 hours", "f"}, "3 hours", "f"},
      {{"share", "f"}, std::nullopt, "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    const kernel::ParsedArguments a = parse(c.args);
    EXPECT_EQ(a.upload, c.upload);
    EXPECT_EQ(a.file, c.file);
  }
}

TEST_F(ParserTest, ErrorMessagesTable) {
  const std::string choices =
      "(choose from '3 hours', '6 hours', '12 hours', '24 hours', '72 hours', '1 week', '2 weeks')";
  // Validator messages gain the prefix "argument --name: ". In the timeout row -5 is taken as the
  // value, not as an option, and so reaches the validator. In the upload row the path is consumed
  // as the duration and fails as a choice, instead of becoming the file. An unknown option is
  // reported together with the argument after it, and --port counts as unknown under download.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"share", "--port", "80", "x"}, "argument --port: Port 80 is out of valid range (1024-65535)"},
      {{"share", "--port", "abc", "x"}, "argument --port: Invalid port number: abc"},
      {{"share", "--timeout", "-5", "x"}, "argument --timeout: Timeout -5 cannot be negative"},
      {{"share", "--max-downloads", "x", "y"}, "argument --max-downloads: Invalid max downloads value: x"},
      {{"share", "--pause", "half", "x"}, "argument --pause: invalid int value: 'half'"},
      {{"share", "--upload", "/tmp/file"}, "argument --upload: invalid choice: '/tmp/file' " + choices},
      {{"share", "x", "--log-level", "loud"},
       "argument --log-level: Invalid log level 'loud'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL"},
      {{"share", "x", "--port"}, "argument --port: expected one argument"},
      {{"share", "x", "--bogus", "y"}, "unrecognized arguments: --bogus y"},
      {{"download"}, "the following arguments are required: url"},
      {{"download", "http://h/x", "--port", "2000"}, "unrecognized arguments: --port 2000"},
      // Values are checked in the order given, before leftovers are reported.
      {{"share", "--port", "80", "--timeout", "-5", "x", "--what"},
       "argument --port: Port 80 is out of valid range (1024-65535)"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(parseError(args), message);
  }
}

TEST_F(ParserTest, GlobalOptionsBeforeOrAfterTheCommand) {
  // The same two facts must come out wherever the global option stands: before the command, after
  // the file, or between them. Both spellings of the level end up as DEBUG.
  for (const Args& args : {Args{"--log-level", "debug", "share", "f"}, Args{"share", "f", "--log-level", "debug"},
                           Args{"share", "--log-level", "DEBUG", "f"}}) {
    const kernel::ParsedArguments a = parse(args);
    EXPECT_EQ(a.logLevel, "DEBUG");
    EXPECT_EQ(a.file, "f");
  }
  EXPECT_TRUE(parse({"download", "http://h/x", "--version"}).version);
  EXPECT_TRUE(parse({"--cli", "share", "f"}).cli);
}

// The first phase takes out the global options and hands the rest on untouched. It needs no
// command and does not judge the options it leaves behind.
TEST_F(ParserTest, PhaseOneKeepsEveryOtherArgumentInOrder) {
  auto parsers = kernel::configureCLIParser();
  const kernel::GlobalOptions g =
      parsers->parseGlobalOptions({"/tmp/a b", "--port", "2000", "--log-level", "info", "-o", "--timeout", "-5"});
  EXPECT_EQ(g.logLevel, "INFO");
  EXPECT_FALSE(g.version);
  // Just --log-level and its value are gone. The path with a space remains one element, and -o
  // without a value and the negative timeout pass through without an error.
  EXPECT_EQ(g.rest, (Args{"/tmp/a b", "--port", "2000", "-o", "--timeout", "-5"}));
  EXPECT_TRUE(parsers->parseGlobalOptions({"x", "--version"}).version);
  // The global options themselves are checked in this phase, so a missing value fails at once.
  EXPECT_THROW(parsers->parseGlobalOptions({"--log-level"}), kernel::ParseError);
}

TEST_F(ParserTest, DownloadOptions) {
  const kernel::ParsedArguments a =
      parse({"download", "https://h/abc", "-o", "out.bin", "--resume", "--auth-password", "pw"});
  EXPECT_EQ(a.command, "download");
  EXPECT_EQ(a.url, "https://h/abc");
  EXPECT_EQ(a.output, "out.bin");
  EXPECT_TRUE(a.resume);
  EXPECT_EQ(a.authPassword, "pw");
  EXPECT_EQ(parse({"download", "https://h/abc", "--output", "o2"}).output, "o2");
  EXPECT_FALSE(a.quiet);
  EXPECT_TRUE(parse({"download", "https://h/abc", "-q"}).quiet);
  EXPECT_TRUE(parse({"download", "https://h/abc", "--quiet", "-o", "-"}).quiet);
  // A lone dash is accepted as the value of -o and is stored as it stands, not read as an option.
  EXPECT_EQ(parse({"download", "https://h/abc", "-o", "-"}).output, "-");
}

TEST_F(ParserTest, AuthPasswordFromTheOptionTheEnvironmentOrStandardInput) {
  const char* saved = std::getenv(kernel::AUTH_PASSWORD_ENV);
  // The text is copied because the pointer from getenv may become invalid once the variable is
  // changed below.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv(kernel::AUTH_PASSWORD_ENV);
  EXPECT_EQ(kernel::resolveAuthPassword(std::nullopt), std::nullopt);
  ::setenv(kernel::AUTH_PASSWORD_ENV, "from-env", 1);
  EXPECT_EQ(kernel::resolveAuthPassword(std::nullopt), "from-env");
  EXPECT_EQ(kernel::resolveAuthPassword(std::string("given")), "given");  // the option wins
  // "-" without a terminal reads one line from standard input.
  int fds[2];
  // A pipe takes the place of standard input, so the test can supply the typed line itself.
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps a second descriptor for the real standard input, since dup2 below replaces descriptor 0.
  const int savedStdin = ::dup(STDIN_FILENO);
  // The 16 bytes are 8 for the password, 2 for the line ending, 5 for "next" with its newline and
  // 1 for the literal's closing null. They fit in the pipe's buffer, so writing before anyone
  // reads does not block. Closing the write end afterwards lets a reader reach end of file.
  ASSERT_EQ(::write(fds[1], "typed pw\r\nnext\n", 16), 16);
  ::close(fds[1]);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  std::optional<std::string> typed;
  // Opening /dev/tty succeeds if the process has a controlling terminal. The call would then
  // prompt there and wait for a person, so it is skipped and typed stays empty.
  const int tty = ::open("/dev/tty", O_RDWR);
  if (tty >= 0) {
    ::close(tty);  // a terminal would be asked instead
  } else {
    typed = kernel::resolveAuthPassword(std::string("-"));
  }
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  if (typed) {
    // The carriage return and newline are both stripped, and the second line is not part of the
    // password.
    EXPECT_EQ(typed, "typed pw");
  }
  // A variable that was unset before must become unset again, which is different from being set to
  // an empty string.
  if (previous) {
    ::setenv(kernel::AUTH_PASSWORD_ENV, previous->c_str(), 1);
  } else {
    ::unsetenv(kernel::AUTH_PASSWORD_ENV);
  }
}

TEST_F(ParserTest, HelpOfACommand) {
  try {
    // Asking for help leaves the parser by an exception rather than a result, so the line after
    // this one is reached just when that fails.
    parse({"share", "-h"});
    FAIL() << "no help";
  } catch (const kernel::HelpRequested& help) {
    EXPECT_NE(help.text().find("--max-downloads"), std::string::npos);
    EXPECT_NE(help.text().find("Share a file (default command)"), std::string::npos);
  }
}

TEST_F(ParserTest, UsageAndErrorExitFormat) {
  auto parsers = kernel::configureCLIParser("qvn");
  EXPECT_EQ(parsers->usage(), "usage: qvn [-h] [--version] [--cli] [--log-level LEVEL_OR_FILE] {share,download} ...");
  // Capturing has to start before errorExit, which writes straight to standard error.
  testing::internal::CaptureStderr();
  // The name promises an exit, but the call returns the status 2 and leaves ending the process to
  // its caller.
  EXPECT_EQ(parsers->errorExit("argument --port: nope"), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), parsers->usage() + "\nqvn: error: argument --port: nope\n");
}

TEST_F(ParserTest, AddonsAddCommandsAndShareOptionsThroughEvents) {
  const kernel::Observer commands([](const kernel::CommandsRegisterEvent& event) {
    // The main parser: it carries the global options.
    EXPECT_NE(event.parser.get_option_no_throw("--version"), nullptr);
    // An entry holds a help text and a callback that adds the command's own options; login below
    // shows that the callback may be empty.
    event.commandRegistry.add("status", {"Show the account status", [](CLI::App& app) { app.add_flag("--verbose"); }});
    event.commandRegistry.add("login", {"Log in", {}});
  });
  const kernel::Observer shareOptions([](const kernel::ParserEvent& event) {
    event.parser.add_option("--preferred-tunnel", "Tunnel to prefer");
    event.parser.add_option("--alias", "Alias")->default_str("none");
  });
  // Both observers are subscribed before the parser is built, so that they are in place when it
  // asks for additions.
  kernel::QVNEvent::cliArgumentsCommandsRegister.subscribe(commands);
  kernel::QVNEvent::cliArgumentsShareOptionsRegister.subscribe(shareOptions);

  auto parsers = kernel::configureCLIParser();
  // The built-in commands come first, followed by the addon commands in the order they were added.
  EXPECT_EQ(parsers->commandNames(), (Args{"share", "download", "status", "login"}));
  EXPECT_NE(parsers->help().find("Show the account status"), std::string::npos);

  const kernel::ParsedArguments share = parsers->parse({"share", "f", "--preferred-tunnel", "cloudflared"});
  // Addon options have no field of their own and are looked up by name, with the dashes turned
  // into camel case: --preferred-tunnel becomes preferredTunnel.
  EXPECT_EQ(share.extra("preferredTunnel"), "cloudflared");
  // The option was not given, so this is the default_str text set by the observer.
  EXPECT_EQ(share.extra("alias"), "none");

  const kernel::ParsedArguments status = parsers->parse({"status", "--verbose", "--log-level", "error"});
  EXPECT_EQ(status.command, "status");
  // A flag is stored as text too, so a set flag reads "true". The global --log-level works after
  // an addon command as well.
  EXPECT_EQ(status.extra("verbose"), "true");
  EXPECT_EQ(status.logLevel, "ERROR");
}

}  // namespace
}  // namespace qvn
