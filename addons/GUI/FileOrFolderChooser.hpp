#pragma once
// The chooser behind the form's path field: one dialog that picks either a file or a folder.
#include <optional>
#include <string>

#include <wx/dialog.h>
#include <wx/panel.h>

class wxGenericFileCtrl;
class wxTextCtrl;

namespace qvn::addons::gui {

inline constexpr const char* ALL_FILES_FILTER = "All files (*.*)|*.*";

// The Linux and macOS form: a file browser with "Choose This Folder", "Choose File" and "Cancel".
class UnifiedPickerDialog : public wxDialog {
 public:
  UnifiedPickerDialog(wxWindow* parent, const wxString& startDirectory, const wxString& filter);
  const std::optional<std::string>& result() const { return result_; }

 private:
  void chooseFolder();
  void chooseFile();

  wxGenericFileCtrl* files_;
  std::optional<std::string> result_;
};

class FileOrFolderChooser {
 public:
  // The chosen path, or nullopt on cancel.
  static std::optional<std::string> pick(wxWindow* parent, const wxString& startDirectory = wxString(),
                                         const wxString& filter = ALL_FILES_FILTER);
};

// The form's widget: a read-only path field filled by the chooser's button.
class FileOrFolderChooserWidget : public wxPanel {
 public:
  FileOrFolderChooserWidget(wxWindow* parent, const wxString& initial, const wxString& defaultDirectory = wxString(),
                            const wxString& wildcard = wxString());
  std::string path() const;
  void setPath(const std::string& path);

 private:
  wxTextCtrl* field_;
  wxString defaultDirectory_;
  wxString wildcard_;
};

}  // namespace qvn::addons::gui
