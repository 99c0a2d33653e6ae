/*
 * Runs a device login behind a small modeless dialog while the window stays usable. The service
 * sits in one mutex-guarded slot; the handler takes its own shared pointer and hands it to a
 * detached thread, which blocks in login. The outcome returns through CallAfter to the window's
 * thread, where the dialogs and the menu title are touched. An Attempt, shared by the cancel
 * handler and the answer, decides whether that outcome still counts.
 */
#include "addons/GUI/DeviceLogin.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/weakref.h>
#include <wx/wx.h>

namespace qvn::addons::gui {

namespace {

std::mutex& serviceMutex() {
  static std::mutex mutex;
  return mutex;
}
// Built at first use, so registration works whatever the order of static initialisation. The
// reference may only be used while serviceMutex is held.
std::shared_ptr<DeviceLoginService>& serviceSlot() {
  static std::shared_ptr<DeviceLoginService> service;
  return service;
}

struct Attempt {
  std::atomic<bool> cancelled{false};
  wxWeakRef<wxDialog> dialog;
};

}  // namespace

void setDeviceLoginService(std::shared_ptr<DeviceLoginService> service) {
  std::lock_guard lock(serviceMutex());
  serviceSlot() = std::move(service);
}

std::shared_ptr<DeviceLoginService> deviceLoginService() {
  std::lock_guard lock(serviceMutex());
  return serviceSlot();
}

void handleDeviceRegister(MenuBarView& bar, const MenuItem&, bool) {
  wxWindow* window = bar.window();
  const std::shared_ptr<DeviceLoginService> service = deviceLoginService();
  if (!service) {
    wxMessageBox("Device activation is not available in this build.", "Login Error", wxOK | wxICON_ERROR, window);
    return;
  }
  // The dialog is modeless: it deletes itself through Destroy.
  auto* dialog = new wxDialog(window, wxID_ANY, "Complete Activation in Browser", wxDefaultPosition, wxSize(550, 140));
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(dialog, wxID_ANY, wxString::FromUTF8(ACTIVATION_TEXT), wxDefaultPosition, wxDefaultSize,
                              wxALIGN_CENTRE_HORIZONTAL),
             1, wxEXPAND | wxALL, 10);
  auto* cancel = new wxButton(dialog, wxID_CANCEL, "&Cancel");
  sizer->Add(cancel, 0, wxALIGN_CENTER | wxBOTTOM, 10);
  dialog->SetSizer(sizer);
  dialog->CentreOnParent();

  auto attempt = std::make_shared<Attempt>();
  attempt->dialog = dialog;
  cancel->Bind(wxEVT_BUTTON, [attempt, window](wxCommandEvent&) {
    // Set before the message box opens: its modal loop also runs queued calls, so an answer
    // arriving meanwhile must already find the attempt cancelled.
    attempt->cancelled = true;
    if (attempt->dialog) attempt->dialog->Destroy();
    wxMessageBox("Device activation canceled.", "Canceled", wxOK | wxICON_WARNING, window);
  });
  dialog->Show();

  wxWeakRef<wxWindow> owner(window);
  MenuBarView* view = &bar;
  // The login waits on the browser and cannot be interrupted; a cancelled attempt's thread finishes on
  // its own and its answer is dropped, so it is not joined.
  std::thread([service, attempt, owner, view] {
    bool ok = false;
    // An exception leaving a thread function would end the program, so a std::exception counts as
    // a failed login.
    try {
      ok = service->login(std::nullopt, "web");
    } catch (const std::exception&) {
      ok = false;
    }
    if (!wxTheApp) return;
    wxTheApp->CallAfter([service, attempt, owner, view, ok] {
      // The owner is tested first because the lines below use the raw view pointer and show boxes
      // over the window.
      if (attempt->cancelled || !owner) return;
      if (attempt->dialog) attempt->dialog->Destroy();
      if (ok) {
        wxMessageBox("Device activation successful!", "Success", wxOK | wxICON_INFORMATION, owner.get());
        view->setMenuTitle(0, accountMenuTitle(service->accountEmail()));
        owner->Refresh();
      } else {
        wxMessageBox("Device activation failed.", "Login Error", wxOK | wxICON_ERROR, owner.get());
      }
    });
  }).detach();
}

}  // namespace qvn::addons::gui
