// Shows one dialog of the desktop window on the current display and prints the answer, so that a test
// can drive the dialogs a run raises without the run that raises them:
//   qvn_gui_dialog_probe resume PATH RETENTION   -> "offer: none", or the dialog then "resume: yes|no"
//   qvn_gui_dialog_probe error MESSAGE           -> the dialog, then "closed"
#include <cstdio>
#include <string>

#include "addons/GUI/Dialogs.hpp"
#include "addons/GUI/ResumeAvailability.hpp"

int main(int argc, char** argv) {
  using namespace qvn::addons::gui;
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "resume" && argc == 4) {
    const ResumeAvailability offer = checkResumeAvailability(argv[2], argv[3]);
    if (!offer.canResume) {
      std::puts("offer: none");
      return 0;
    }
    std::printf("offer: %d of %d\n", offer.info->completedChunks, offer.info->totalChunks);
    std::fflush(stdout);
    std::puts(showResumeConfirmationDialog(argv[2], *offer.info) ? "resume: yes" : "resume: no");
    return 0;
  }
  if (what == "error" && argc == 3) {
    showErrorDialog(argv[2]);
    std::puts("closed");
    return 0;
  }
  std::fputs("usage: qvn_gui_dialog_probe resume PATH RETENTION | error MESSAGE\n", stderr);
  return 2;
}
