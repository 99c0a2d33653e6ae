// With stand-in API, Features and Upload addons loaded, every share-option check is reachable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bases/kernel/Addon.hpp"
#include "bases/kernel/QVNEvent.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/cli/CLIEvents.hpp"
#include "bases/kernel/cli/CLIParser.hpp"
#include "bases/kernel/cli/CommandRegistry.hpp"
#include "bases/kernel/cli/Commands.hpp"

namespace qvn {
namespace {

using Args = std::vector<std::string>;

// Runs parsed command lines through processArgumentsAndCommands and compares the returned status
// and the printed text. The addon modules are registered once for the whole suite, and tests that
// subscribe observers remove them again.
class ShareValidationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("DISABLE_ADDONS");
    // Modules that carry nothing but a name are enough here. They are registered before the
    // settings object is constructed, so that it can find them.
    for (const char* name : {"API", "Features", "Upload"})
      kernel::registerAddonModule(std::make_shared<kernel::AddonModule>(name));
    kernel::SettingsGetter::construct();
    // Without upload support the upload rows below would not test what they describe, so the setup
    // stops here.
    ASSERT_TRUE(kernel::SettingsGetter::getInstance().hasUploadSupport());
  }

  // Parses the command line and runs the checks; returns (status, printed lines).
  static std::pair<std::optional<int>, std::string> check(const Args& args) {
    // A new parser is built per call, so commands added by observers subscribed earlier in a test
    // are known to it.
    kernel::ParsedArguments parsed = kernel::configureCLIParser()->parse(args);
    // Capturing starts after parsing, so the output holds just what the checks print.
    testing::internal::CaptureStdout();
    // The status is stored first because reading the captured text ends the capture; the checks
    // must have finished by then.
    const std::optional<int> status = kernel::processArgumentsAndCommands(parsed);
    return {status, testing::internal::GetCapturedStdout()};
  }
};

TEST_F(ShareValidationTest, RowsInOrder) {
  struct Case {
    Args args;
    std::optional<int> status;
    std::string output;
  };
  // Status 1 comes with an error text; an empty status means that no check objected. The pause
  // limits are tested from both sides: 0 and 100 fail, 1 passes. Naming the user "qvn" without a
  // password is accepted, since that equals the default, while "bob" is refused.
  const std::vector<Case> cases = {
      {{"share", "f", "--pause", "50"},
       1,
       "Error: --pause requires --upload\nUse: --upload <duration> --pause <percentage>\n"},
      {{"share", "f", "--upload", "--pause", "0"}, 1, "Error: --pause percentage must be between 1 and 99\n"},
      {{"share", "f", "--upload", "--pause", "100"}, 1, "Error: --pause percentage must be between 1 and 99\n"},
      {{"share", "f", "--resume"}, 1, "Error: --resume flag can only be used with --upload\n"},
      {{"share", "f", "--upload", "--pause", "50", "--resume"},
       1,
       "Error: --pause and --resume cannot be used together\n"
       "Use --pause to pause a new upload, or --resume to continue a paused upload\n"},
      {{"share", "f", "--auth-user", "bob"},
       1,
       "Error: --auth-user requires --auth-password\n"
       "Use --auth-password to enable authentication (username defaults to 'qvn' if not specified)\n"},
      {{"share", "f", "--auth-user", "qvn"}, std::nullopt, ""},
      {{"share", "f", "--auth-user", "bob", "--auth-password", "pw"}, std::nullopt, ""},
      {{"share", "f", "--upload", "--pause", "1"}, std::nullopt, ""},
      {{"share", "f", "--upload", "2 weeks", "--resume"}, std::nullopt, ""},
      // The first failing check decides: the pause conflict is reported before the user-name one.
      {{"share", "f", "--pause", "5", "--auth-user", "bob"},
       1,
       "Error: --pause requires --upload\nUse: --upload <duration> --pause <percentage>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto [status, output] = check(c.args);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(output, c.output);
  }
}

TEST_F(ShareValidationTest, AddonCommandStatusWinsAndEveryObserverRuns) {
  std::vector<std::string> calls;
  const kernel::Observer commands([](const kernel::CommandsRegisterEvent& event) {
    event.commandRegistry.add("status", {"Show the account status", {}});
  });
  const kernel::Observer first([&calls](const kernel::ArgumentsEvent& event) {
    calls.push_back("first");
    if (event.args.command == "status") event.argPolicy.exitCode = 0;
  });
  const kernel::Observer second([&calls](const kernel::ArgumentsEvent& event) {
    calls.push_back("second");
    // Overwrites the 0 left by the first observer, so the expected status 7 shows that the last
    // one to write decides and that an exit code already set does not stop the others.
    if (event.args.command == "status") event.argPolicy.exitCode = 7;
  });
  kernel::QVNEvent::cliArgumentsCommandsRegister.subscribe(commands);
  kernel::QVNEvent::cliArgumentsStore.subscribe(first);
  kernel::QVNEvent::cliArgumentsStore.subscribe(second);

  EXPECT_EQ(check({"status"}).first, 7);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  // A share still gets its checks after the observers ran.
  EXPECT_EQ(check({"share", "f", "--resume"}).first, 1);

  // These have to be removed before the test ends: two of the observers hold a reference to the
  // local calls vector, and the fixture has no TearDown to drop them.
  kernel::QVNEvent::cliArgumentsCommandsRegister.unsubscribe(commands);
  kernel::QVNEvent::cliArgumentsStore.unsubscribe(first);
  kernel::QVNEvent::cliArgumentsStore.unsubscribe(second);
}

}  // namespace
}  // namespace qvn
