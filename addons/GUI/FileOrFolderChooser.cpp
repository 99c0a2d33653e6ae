/*
 * Lets the user pick one path, file or folder, and shows it in a form field. The Browse button
 * calls FileOrFolderChooser::pick, which opens the system file dialog on Windows and
 * UnifiedPickerDialog elsewhere. In that dialog the two choose methods store result_ before ending
 * the modal loop with wxID_OK, and pick reads result_ only after that code. A cancelled pick gives
 * nullopt and leaves the field as it was.
 */
#include "addons/GUI/FileOrFolderChooser.hpp"

#include <filesystem>

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/generic/filectrlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "addons/GUI/PickRules.hpp"

namespace qvn::addons::gui {

namespace fs = std::filesystem;

namespace {

// The file browser's name field, so that typing a name is the first thing the dialog takes.
wxTextCtrl* findNameField(wxWindow* window) {
  // Depth first: a child's whole subtree is searched before its next sibling, and null means that
  // no text field was found.
  for (wxWindow* child : window->GetChildren()) {
    if (auto* field = dynamic_cast<wxTextCtrl*>(child)) return field;
    if (wxTextCtrl* found = findNameField(child)) return found;
  }
  return nullptr;
}

}  // namespace

UnifiedPickerDialog::UnifiedPickerDialog(wxWindow* parent, const wxString& startDirectory, const wxString& filter)
    : wxDialog(parent, wxID_ANY, "Choose a file or folder", wxDefaultPosition, wxSize(900, 600),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
  // Child windows belong to the dialog, which deletes them.
  files_ = new wxGenericFileCtrl(this, wxID_ANY, startDirectory, wxString(), filter, wxFC_OPEN);
  files_->ShowHidden(false);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(files_, 1, wxEXPAND | wxALL, 8);

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* folder = new wxButton(this, wxID_ANY, "Choose This F&older");
  auto* file = new wxButton(this, wxID_OK, "Choose &File");
  auto* cancel = new wxButton(this, wxID_CANCEL, "&Cancel");
  row->Add(folder, 0, wxRIGHT, 8);
  row->Add(new wxStaticText(this, wxID_ANY,
                            "Tip: Click 'Choose This Folder' to select current folder; 'Choose File' to select a file"),
           1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  row->Add(file, 0, wxRIGHT, 8);
  row->Add(cancel, 0);
  sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  SetSizer(sizer);

  folder->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { chooseFolder(); });
  // The handler does not skip the event, so the dialog's default answer to wxID_OK, closing at
  // once, does not run and chooseFile can refuse and keep the dialog open.
  file->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { chooseFile(); });
  files_->Bind(wxEVT_FILECTRL_FILEACTIVATED, [this](wxFileCtrlEvent&) { chooseFile(); });
  if (wxTextCtrl* name = findNameField(files_)) name->SetFocus();
}

void UnifiedPickerDialog::chooseFolder() {
  const wxString directory = files_->GetDirectory();
  if (directory.empty()) {
    wxMessageBox("No folder selected.", "Tip", wxOK | wxICON_INFORMATION, this);
    return;
  }
  // Normalised by text alone, without touching the disk: "/data/in/../out" becomes "/data/out".
  result_ = fs::path(directory.utf8_string()).lexically_normal().string();
  EndModal(wxID_OK);
}

void UnifiedPickerDialog::chooseFile() {
  wxArrayString chosen;
  files_->GetPaths(chosen);
  // An empty list falls back to the single path, if there is one.
  if (chosen.empty() && !files_->GetPath().empty()) chosen.push_back(files_->GetPath());
  for (const wxString& candidate : chosen) {
    fs::path path(candidate.utf8_string());
    // A relative name is meant within the folder on show, not within the process's working
    // directory.
    if (path.is_relative()) path = fs::path(files_->GetDirectory().utf8_string()) / path;
    std::error_code error;
    // The first regular file wins. Folders and names without a file are passed over, and if
    // nothing is left the dialog stays open with a tip. The error code keeps a failed lookup from
    // throwing.
    if (fs::is_regular_file(path, error)) {
      result_ = path.lexically_normal().string();
      EndModal(wxID_OK);
      return;
    }
  }
  wxMessageBox("Please select a file first.", "Tip", wxOK | wxICON_INFORMATION, this);
}

std::optional<std::string> FileOrFolderChooser::pick(wxWindow* parent, const wxString& startDirectory,
                                                     const wxString& filter) {
#ifdef __WXMSW__
  // Without wxFD_FILE_MUST_EXIST the preset name is accepted although no such file exists, so the
  // answer passes through resolveWindowsPick.
  wxFileDialog dialog(parent, "Choose a file or folder", startDirectory, wxString::FromUTF8(SELECT_FOLDER_NAME), filter,
                      wxFD_OPEN);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return resolveWindowsPick(fs::path(dialog.GetPath().utf8_string())).string();
#else
  UnifiedPickerDialog dialog(parent, startDirectory, filter);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return dialog.result();
#endif
}

FileOrFolderChooserWidget::FileOrFolderChooserWidget(wxWindow* parent, const wxString& initial,
                                                     const wxString& defaultDirectory, const wxString& wildcard)
    : wxPanel(parent),
      defaultDirectory_(defaultDirectory),
      wildcard_(wildcard.empty() ? wxString(ALL_FILES_FILTER) : wildcard) {
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  field_ = new wxTextCtrl(this, wxID_ANY, initial, wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
  field_->SetName("path");
  auto* browse = new wxButton(this, wxID_ANY, "&Browse...");
  sizer->Add(field_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  sizer->Add(browse, 0, wxALIGN_CENTER_VERTICAL);
  SetSizer(sizer);
  browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    if (const std::optional<std::string> chosen = FileOrFolderChooser::pick(this, defaultDirectory_, wildcard_))
      setPath(*chosen);
  });
}

std::string FileOrFolderChooserWidget::path() const { return field_->GetValue().utf8_string(); }

// SetValue also sends a text event, so listeners on the field hear of changes made from code. The
// read-only style stops typing only.
void FileOrFolderChooserWidget::setPath(const std::string& path) { field_->SetValue(wxString::FromUTF8(path)); }

}  // namespace qvn::addons::gui
