#pragma once
// The plain dialogs: the error box, the resume offer and the encryption notice. Each may be shown
// before the main window exists, so each makes sure the toolkit is up first.
#include <filesystem>
#include <string>

#include "addons/GUI/ResumeAvailability.hpp"

class wxWindow;

namespace qvn::addons::gui {

// Starts the toolkit (its application object) when nothing has yet.
void ensureToolkit();

// A modal "Error" box with the message, an OK button and the error icon.
void showErrorDialog(const std::string& message);

// The resume offer; true when the user chose "Resume Upload".
bool showResumeConfirmationDialog(const std::filesystem::path& path, const ResumeInfo& info,
                                  wxWindow* parent = nullptr);

// The notice shown when end-to-end encryption is switched on.
void showE2EEInformation(wxWindow* parent);

inline constexpr const char* E2EE_INFORMATION =
    "End-to-end encryption protects your files with strong encryption.\n\n"
    "Recipients can download using:\n"
    "  \xE2\x80\xA2 Any web browser (recommended)\n"
    "  \xE2\x80\xA2 Quorvane CLI\n\n"
    "Note: Basic tools like curl/wget won't work with encrypted files.";

}  // namespace qvn::addons::gui
