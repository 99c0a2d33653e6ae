#pragma once
// Records that addons fill in through the command-line events.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace qvn::kernel {

// One addon command: its help text and the function that adds its options to the new command's parser.
struct CommandEntry {
  std::string help;
  std::function<void(CLI::App&)> setupFunction;
};

// Addon commands by name, in insertion order (the order the commands appear in).
// Passed to cliArgumentsCommandsRegister observers in CommandsRegisterEvent::commandRegistry.
class CommandRegistry {
 public:
  // Adds a command, or replaces the entry of one already added (keeping its place).
  void add(const std::string& name, CommandEntry entry) {
    for (auto& [existing, value] : entries_) {
      if (existing == name) {
        value = std::move(entry);
        return;
      }
    }
    entries_.emplace_back(name, std::move(entry));
  }
  const std::vector<std::pair<std::string, CommandEntry>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, CommandEntry>> entries_;
};

// Passed to cliArgumentsStore observers in ArgumentsEvent::argPolicy; a subscriber that handled the
// command line itself sets exitCode to the process exit status.
struct ArgPolicy {
  std::optional<int> exitCode;
};

}  // namespace qvn::kernel
