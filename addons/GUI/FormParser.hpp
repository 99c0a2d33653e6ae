#pragma once
// The form's parser: the few share options the window shows, as a command-line parser the form
// builder turns into widgets, one per option.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/kernel/cli/ParsedArguments.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace qvn::addons::gui {

enum class FormWidget { FileOrFolderChooser, Choice, Radio };

// What the form builder needs beyond the parser's own option: the widget, its label and its values.
struct FormOptionSpec {
  FormWidget widget = FormWidget::Radio;
  std::string label;
  std::string group;                   // options of one group are one required choice
  std::vector<std::string> choices;    // a read-only drop-down, the first preselected
  std::optional<std::string> initial;  // the chooser's path at start
};

class FormParser {
 public:
  explicit FormParser(std::string description);
  ~FormParser();
  FormParser(const FormParser&) = delete;
  FormParser& operator=(const FormParser&) = delete;

  CLI::App& app() { return *app_; }
  const std::string& description() const { return description_; }
  // The options in the order they were added, with their form specs.
  const std::vector<CLI::Option*>& options() const { return options_; }
  const FormOptionSpec& spec(const CLI::Option* option) const { return specs_.at(option); }
  void add(CLI::Option* option, FormOptionSpec spec);

  // The form's values as a share command would have them: file, and upload (a retention label or null).
  kernel::ParsedArguments parse(const std::vector<std::string>& words);

 private:
  friend void configureGUIParser(FormParser& parser, const std::optional<std::string>& defaultFile);
  std::string description_;
  std::unique_ptr<CLI::App> app_;
  std::vector<CLI::Option*> options_;
  std::map<const CLI::Option*, FormOptionSpec> specs_;
  std::string file_;
  bool noUpload_ = false;
  std::string upload_;
};

inline constexpr const char* FORM_DESCRIPTION = "Quorvane makes file sharing fast, simple, and secure.";
inline constexpr const char* UPLOAD_MODE_GROUP = "Upload mode";

// Adds the form's options: the path (the default file preset), then the "Upload mode" group.
void configureGUIParser(FormParser& parser, const std::optional<std::string>& defaultFile);

}  // namespace qvn::addons::gui
