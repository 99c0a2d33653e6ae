/*
 * Builds modal boxes on the stack and returns once the user has answered. ensureToolkit starts the
 * toolkit when no application object exists; the error box and the resume offer call it first, so
 * they also work before the main window. The text helper gives the resume offer's labels their
 * size and weight.
 */
#include "addons/GUI/Dialogs.hpp"

#include <cmath>

#include <wx/artprov.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/wx.h>

namespace qvn::addons::gui {

void ensureToolkit() {
  // An application object of any origin counts as started, so repeated calls and calls from a
  // running window do nothing.
  if (wxTheApp) return;
  // The toolkit owns its application object and deletes it in wxEntryCleanup.
  wxApp::SetInstance(new wxApp());
  // Static because wxEntryStart takes argc by reference and the toolkit outlives this call.
  static int argc = 1;
  static char name[] = "qvn";
  static char* argv[] = {name, nullptr};
  if (!wxEntryStart(argc, argv)) throw std::runtime_error("The window toolkit could not start (no display?)");
  // wxEntryStart sets the toolkit up but does not call the application's OnInit. No event loop
  // runs here; ShowModal brings its own.
  wxTheApp->CallOnInit();
}

void showErrorDialog(const std::string& message) {
  ensureToolkit();
  // With no window yet the parent is null and the box stands alone.
  wxMessageDialog dialog(wxTheApp->GetTopWindow(), wxString::FromUTF8(message), "Error", wxOK | wxICON_ERROR);
  dialog.ShowModal();
}

void showE2EEInformation(wxWindow* parent) {
  wxMessageDialog dialog(parent, wxString::FromUTF8(E2EE_INFORMATION), "End-to-End Encryption",
                         wxOK | wxICON_INFORMATION);
  dialog.ShowModal();
}

namespace {

wxStaticText* text(wxWindow* parent, const std::string& content, int points, wxFontWeight weight) {
  auto* label = new wxStaticText(parent, wxID_ANY, wxString::FromUTF8(content));
  // Starts from the label's own font, so the platform's face is kept and only size and weight
  // change.
  wxFont font = label->GetFont();
  font.SetPointSize(points);
  font.SetWeight(weight);
  label->SetFont(font);
  return label;
}

}  // namespace

bool showResumeConfirmationDialog(const std::filesystem::path& path, const ResumeInfo& info, wxWindow* parent) {
  ensureToolkit();
  // Child windows belong to the dialog, which deletes them.
  wxDialog dialog(parent, wxID_ANY, "Resume Upload", wxDefaultPosition, wxSize(520, 380),
                  wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  auto* sizer = new wxBoxSizer(wxVERTICAL);

  auto* header = new wxBoxSizer(wxHORIZONTAL);
  header->Add(new wxStaticBitmap(&dialog, wxID_ANY, wxArtProvider::GetBitmap(wxART_GO_UP, wxART_OTHER, wxSize(32, 32))),
              0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
  header->Add(text(&dialog, "Resume Upload Found", 14, wxFONTWEIGHT_BOLD), 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(header, 0, wxALL, 15);
  sizer->Add(new wxStaticLine(&dialog), 0, wxEXPAND | wxLEFT | wxRIGHT, 15);

  sizer->Add(text(&dialog, "File: " + path.filename().string(), 10, wxFONTWEIGHT_BOLD), 0, wxALL, 10);
  sizer->Add(text(&dialog, wxString::Format("Progress: %.1f%% completed", info.progressPercentage).ToStdString(), 11,
                  wxFONTWEIGHT_BOLD),
             0, wxLEFT | wxRIGHT, 10);
  auto* gauge = new wxGauge(&dialog, wxID_ANY, 100, wxDefaultPosition, wxSize(450, 28), wxGA_HORIZONTAL);
  gauge->SetMinSize(wxSize(450, 28));
  // The gauge takes whole numbers from 0 to 100, so the fraction is cut: 66.7 shows as 66 while
  // the line above it says 66.7%.
  gauge->SetValue(static_cast<int>(info.progressPercentage));
  sizer->Add(gauge, 0, wxALL | wxEXPAND, 10);
  auto* chunks = new wxStaticText(&dialog, wxID_ANY,
                                  wxString::Format("%d of %d chunks uploaded", info.completedChunks, info.totalChunks));
  chunks->SetForegroundColour(wxColour(100, 100, 100));
  sizer->Add(chunks, 0, wxLEFT | wxRIGHT, 10);
  sizer->Add(text(&dialog, "Would you like to continue from where you left off?", 10, wxFONTWEIGHT_NORMAL), 0, wxALL,
             10);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  auto* resume = new wxButton(&dialog, wxID_OK, wxString::FromUTF8("\xE2\x96\xB6\xEF\xB8\x8F &Resume Upload"));
  resume->SetMinSize(wxSize(140, 35));
  resume->SetDefault();
  // wxID_CANCEL makes Escape and the close box count as Start Over, since only wxID_OK yields
  // true.
  auto* over = new wxButton(&dialog, wxID_CANCEL, wxString::FromUTF8("\xF0\x9F\x94\x84 Start &Over"));
  over->SetMinSize(wxSize(140, 35));
  buttons->Add(resume, 0, wxRIGHT, 10);
  buttons->Add(over, 0);
  sizer->AddStretchSpacer();
  sizer->Add(buttons, 0, wxALL | wxEXPAND, 15);

  dialog.SetSizer(sizer);
  dialog.CentreOnParent();
  return dialog.ShowModal() == wxID_OK;
}

}  // namespace qvn::addons::gui
