/*
 * Describes the form as CLI11 options and turns the words built from it back into share arguments.
 * configureGUIParser binds each option to a member of the parser and files a widget spec under the
 * option's pointer; parse clears those members, lets CLI11 fill them and copies the result out.
 */
#include "addons/GUI/FormParser.hpp"

#include <CLI/CLI.hpp>

#include "bases/kernel/Constants.hpp"

namespace qvn::addons::gui {

FormParser::FormParser(std::string description)
    : description_(std::move(description)), app_(std::make_unique<CLI::App>(description_, "Quorvane")) {}

// Defined here because the header only declares CLI::App, and unique_ptr needs the full type to
// delete it.
FormParser::~FormParser() = default;

void FormParser::add(CLI::Option* option, FormOptionSpec spec) {
  options_.push_back(option);
  specs_[option] = std::move(spec);
}

kernel::ParsedArguments FormParser::parse(const std::vector<std::string>& words) {
  // CLI11 writes only the options it meets, so values of an earlier parse would otherwise stay.
  file_.clear();
  noUpload_ = false;
  upload_.clear();
  // CLI11 takes the words last first.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  app_->parse(reversed);
  kernel::ParsedArguments values;
  values.command = "share";
  if (!file_.empty()) values.file = file_;
  // Direct sharing wins over a duration: "--no-upload" together with "-t" leaves upload unset.
  if (!noUpload_ && !upload_.empty()) values.upload = upload_;
  return values;
}

void configureGUIParser(FormParser& parser, const std::optional<std::string>& defaultFile) {
  CLI::App& app = parser.app();
  std::vector<std::string> labels;
  for (const auto& [label, hours] : kernel::retentionTimes()) labels.push_back(label);

  CLI::Option* file = app.add_option("file", parser.file_, "Choose a file or folder you want to share");
  parser.add(file, {FormWidget::FileOrFolderChooser, "File or Folder", "", {}, defaultFile});

  CLI::Option* direct = app.add_flag("--no-upload", parser.noUpload_,
                                     "Directly share file (P2P, need to keep running for the others download)");
  // In CLI11 a group is only a help heading; it does not make the two options exclude each other.
  direct->group(UPLOAD_MODE_GROUP);
  parser.add(direct, {FormWidget::Radio,
                      "Directly share file (P2P, need to keep running for the others download)",
                      UPLOAD_MODE_GROUP,
                      {},
                      std::nullopt});

  CLI::Option* upload =
      app.add_option("-t", parser.upload_, "Share duration after upload")->check(CLI::IsMember(labels));
  upload->group(UPLOAD_MODE_GROUP);
  parser.add(upload, {FormWidget::Choice, "Upload file to Quorvane server to share it", UPLOAD_MODE_GROUP, labels,
                      std::nullopt});
}

}  // namespace qvn::addons::gui
