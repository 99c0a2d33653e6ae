// Shows one dialog of the desktop window on the current display and prints the answer, so that a test
// can drive the dialogs a run raises without the run that raises them:
//   qvn_gui_dialog_probe resume PATH RETENTION   -> "offer: none", or the dialog then "resume: yes|no"
//   qvn_gui_dialog_probe error MESSAGE           -> the dialog, then "closed"
//   qvn_gui_dialog_probe activate GATE           -> the activation dialog over a small window; the login
//                                                  answers once GATE exists ("yes" in it: success), and a
//                                                  changed account title is printed as "title: ..."
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/wx.h>

#include "addons/GUI/DeviceLogin.hpp"
#include "addons/GUI/Dialogs.hpp"
#include "addons/GUI/ResumeAvailability.hpp"

namespace {

using namespace qvn::addons::gui;

class GatedLogin : public DeviceLoginService {
 public:
  explicit GatedLogin(std::filesystem::path gate) : gate_(std::move(gate)) {}
  bool login(const std::optional<std::string>&, const std::string& mode) override {
    while (!std::filesystem::exists(gate_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string answer;
    std::ifstream(gate_) >> answer;
    std::printf("login (%s) answered %s\n", mode.c_str(), answer.c_str());
    std::fflush(stdout);
    loggedIn_ = answer == "yes";
    return loggedIn_;
  }
  std::optional<std::string> accountEmail() override {
    return loggedIn_ ? std::optional<std::string>("ada@example.org") : std::nullopt;
  }

 private:
  std::filesystem::path gate_;
  std::atomic<bool> loggedIn_{false};
};

class ProbeFrame : public wxFrame, public MenuBarView {
 public:
  ProbeFrame() : wxFrame(nullptr, wxID_ANY, "Probe", wxDefaultPosition, wxSize(610, 630)) {
    auto* bar = new wxMenuBar();
    bar->Append(new wxMenu(), wxString::FromUTF8(accountMenuTitle(std::nullopt)));
    SetMenuBar(bar);
  }
  void setMenuTitle(std::size_t index, const std::string& title) override {
    GetMenuBar()->SetMenuLabel(index, wxString::FromUTF8(title));
    std::printf("title: %s\n", title.c_str());
    std::fflush(stdout);
    CallAfter([this] { Close(true); });
  }
  wxWindow* window() override { return this; }
};

int activate(const char* gate) {
  ensureToolkit();
  setDeviceLoginService(std::make_shared<GatedLogin>(gate));
  // The toolkit owns top-level windows and deletes them once closed.
  auto* frame = new ProbeFrame();
  frame->Show();
  frame->CallAfter([frame] { handleDeviceRegister(*frame, MenuItem{}, false); });
  wxTheApp->SetExitOnFrameDelete(true);
  wxTheApp->OnRun();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (what == "activate" && argc == 3) return activate(argv[2]);
  std::fputs("usage: qvn_gui_dialog_probe resume PATH RETENTION | error MESSAGE | activate GATE\n", stderr);
  return 2;
}
