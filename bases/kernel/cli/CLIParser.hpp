#pragma once
// The command-line grammar: global options, the share and download commands, addon commands, and the
// two-phase parse with argparse-style errors ("usage: ..." then "{program}: error: {message}", status 2).
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bases/kernel/cli/ParsedArguments.hpp"

namespace CLI {
class App;
}

namespace qvn::kernel {

// A command line the parser rejects; the message is what follows "{program}: error: ".
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// -h/--help was given; text is the help of the parser it was given to.
class HelpRequested : public std::runtime_error {
 public:
  explicit HelpRequested(std::string text) : std::runtime_error("help requested"), text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The outcome of phase one: the global options, and every other argument in order.
struct GlobalOptions {
  bool version = false;
  bool cli = false;
  std::optional<std::string> logLevel;
  std::vector<std::string> rest;
};

class CLIParsers {
 public:
  explicit CLIParsers(std::string programName);
  ~CLIParsers();
  CLIParsers(const CLIParsers&) = delete;
  CLIParsers& operator=(const CLIParsers&) = delete;

  // The main parser (global options; the commands are listed in its help).
  CLI::App& mainParser() { return *main_; }
  // The global-options parser of phase one.
  CLI::App& globalParser() { return *global_; }
  // The share command's parser.
  CLI::App& shareParser() { return *commandParser("share"); }
  // A command's parser, or null for an unknown name.
  CLI::App* commandParser(const std::string& name);
  // "share", "download", then the addon commands in registration order.
  const std::vector<std::string>& commandNames() const { return commandNames_; }
  bool isCommand(const std::string& token) const;
  const std::string& programName() const { return programName_; }

  // Phase one: only the global options, keeping every other argument in order. Throws ParseError.
  GlobalOptions parseGlobalOptions(const std::vector<std::string>& args);
  // Phase two: the whole list, which holds a command name. Throws ParseError or HelpRequested.
  ParsedArguments parse(const std::vector<std::string>& args);

  // The main parser's usage line ("usage: qvn [-h] ...").
  std::string usage() const;
  // The main parser's help.
  std::string help() const;
  // A command's help, in the main help's layout (the main help for an unknown name).
  std::string commandHelp(const std::string& name) const;
  // Prints the usage line and "{program}: error: {message}" on standard error; returns 2.
  int errorExit(const std::string& message) const;

 private:
  friend std::unique_ptr<CLIParsers> configureCLIParser(const std::string& programName);
  struct Command;
  void addGlobalOptions(CLI::App& app, bool withHelp) const;
  void addShareCommand();
  void addDownloadCommand();
  Command& addCommand(const std::string& name, const std::string& help);

  std::string programName_;
  std::unique_ptr<CLI::App> main_;
  std::unique_ptr<CLI::App> global_;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::string> commandNames_;
};

// Builds fresh parsers and fires the two registration events (commands, then share options).
std::unique_ptr<CLIParsers> configureCLIParser(const std::string& programName = "qvn");

}  // namespace qvn::kernel
