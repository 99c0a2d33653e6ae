/*
 * Starts the window and runs it until it closes. qvnGuiRun checks the host record, registers the
 * menu operations and the login service, then calls runGUIMain, which sets the log level, builds
 * the menus and hands them to GUIApp. wxEntry calls GUIApp::OnInit, where the form and the main
 * frame are created. The login service has to be registered before the menus are built, because
 * readMenuInputs asks it for the account's e-mail.
 */
#include "addons/GUI/GUIMain.hpp"

#include <cstdlib>
#include <filesystem>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/wx.h>

#include "addons/GUI/ArgumentsFile.hpp"
#include "addons/GUI/DefaultFile.hpp"
#include "addons/GUI/DeviceLogin.hpp"
#include "addons/GUI/E2EEPreference.hpp"
#include "addons/GUI/FormRun.hpp"
#include "addons/GUI/GUIPreferences.hpp"
#include "addons/GUI/GuiHost.hpp"
#include "addons/GUI/MainFrame.hpp"
#include "app/FeatureManager.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/Version.hpp"
#include "bases/kernel/cli/LoggingSetup.hpp"

namespace qvn::addons::gui {

namespace fs = std::filesystem;

namespace {

// The account addon's login behind the "Activate This Device" item.
class FeatureManagerLogin : public DeviceLoginService {
 public:
  // Keeps a reference only: the manager must outlive this service, which login threads may hold on
  // to.
  explicit FeatureManagerLogin(FeatureManager& manager) : manager_(manager) {}
  bool login(const std::optional<std::string>& email, const std::string& mode) override {
    return manager_.login(email, mode);
  }
  std::optional<std::string> accountEmail() override {
    // The serial number decides whether this device counts as logged in; without one the e-mail is
    // withheld even if the user record has it.
    if (!manager_.user().serialNumber()) return std::nullopt;
    return manager_.user().email();
  }

 private:
  FeatureManager& manager_;
};

MenuInputs readMenuInputs() {
  MenuInputs inputs;
  inputs.baseAddress = kernel::staticServer();
  kernel::AccountFeatures& features = kernel::SettingsGetter::getInstance().getFeatureManager();
  if (features.user().serialNumber() && features.user().email()) inputs.accountEmail = features.user().email();
  // A registered service has the last word: its answer replaces the e-mail set above, even when it
  // is nullopt.
  if (const std::shared_ptr<DeviceLoginService> login = deviceLoginService())
    inputs.accountEmail = login->accountEmail();
  inputs.e2eeEnabled = loadGUIPreferences().e2eeEnabled;
  const kernel::VersionCompatibility version = kernel::checkVersionCompatibility();
  inputs.serverIsNewer = version.serverIsNewer;
  inputs.compatible = version.compatible;
  inputs.downloadPage = inputs.baseAddress + "/download";
  return inputs;
}

class GUIApp : public wxApp {
 public:
  GUIApp(std::vector<Menu> menus, fs::path exePath) : menus_(std::move(menus)), exePath_(std::move(exePath)) {}

  bool OnInit() override {
    SetAppDisplayName("Quorvane");
    // PNG decoding needs its handler registered before the program icon is loaded.
    wxInitAllImageHandlers();
    kernel::SettingsGetter& settings = kernel::SettingsGetter::getInstance();
#if defined(__APPLE__)
    const char* path = std::getenv("PATH");
    ::setenv("PATH", withDesktopSearchPath(path ? path : "").c_str(), 1);
#endif
    std::optional<std::string> defaultFile;
    // Only this mode presets a path. With no single file beside the program, defaultFile stays
    // empty and the form starts without one.
    if (settings.isRunOnExecutable()) {
      if (const std::optional<fs::path> guessed = guessDefaultFile(exePath_)) defaultFile = guessed->string();
    }
    auto form = std::make_unique<FormParser>(FORM_DESCRIPTION);
    configureGUIParser(*form, defaultFile);

    FrameSettings frameSettings;
    frameSettings.icon = fs::path(settings.staticRoot()) / "program_icon.png";
    frameSettings.exePath = exePath_;
    // The toolkit owns top-level windows and deletes them once they are closed.
    auto* frame = new MainFrame(std::move(form), std::move(menus_), frameSettings);
    frame->Show();
    frame->Raise();
    frame->connectCheckItems();
    if (kernel::guiDebugSetting()) logWidgets(frame, 0);
    return true;
  }

 private:
  // The toolkit's C++ build has no inspection window; the widget tree goes to the log instead.
  static void logWidgets(wxWindow* window, int depth) {
    kernel::getLogger("gui")->info("{}{} \"{}\"", std::string(depth * 2, ' '),
                                   wxString(window->GetClassInfo()->GetClassName()).utf8_string(),
                                   window->GetLabel().utf8_string());
    for (wxWindow* child : window->GetChildren()) logWidgets(child, depth + 1);
  }

  std::vector<Menu> menus_;
  fs::path exePath_;
};

}  // namespace

int runGUIMain(const std::function<int(kernel::ParsedArguments&)>&) {
  const auto logger = kernel::getLogger("gui");
  const fs::path exePath = executablePath();
  // Read before the menus are built, so that log lines from that work already follow the level. A
  // level that cannot be applied is only logged.
  if (const std::optional<kernel::GlobalOptions> early = parseEarlyArguments(exePath); early && early->logLevel) {
    try {
      kernel::configureLogging(*early->logLevel);
      logger->info("Applied early log-level setting: {}", *early->logLevel);
    } catch (const std::exception& error) {
      logger->warn("Failed to configure early logging: {}", error.what());
    }
  }
  std::vector<Menu> menus = createMenu(readMenuInputs());
  // The toolkit owns its application object and deletes it when its loop ends.
  wxApp::SetInstance(new GUIApp(std::move(menus), exePath));
  // Plain locals are enough: wxEntry returns only after the event loop has ended.
  int argc = 1;
  char name[] = "qvn";
  char* argv[] = {name, nullptr};
  return wxEntry(argc, argv);
}

}  // namespace qvn::addons::gui

// C linkage keeps the symbol unmangled, so it can be looked up by name in the loaded module.
extern "C" int qvnGuiRun(const qvn::addons::gui::GuiHost* host) {
  using namespace qvn::addons::gui;
  // The version is compared before shareFlow is read, since another version may lay the record out
  // differently.
  if (!host || host->version != GUI_HOST_VERSION || !host->shareFlow) return 1;
  // The menu's toolkit operations exist only once the module is loaded.
  registerMenuOperation("gui:handleE2EEToggle", handleE2EEToggle);
  registerMenuOperation("gui:handleDeviceRegister", handleDeviceRegister);
  // A service registered earlier is kept. With no manager the slot stays empty, and the activation
  // item reports that it is not available.
  if (!deviceLoginService()) {
    if (qvn::FeatureManager* manager = qvn::shareFeatureManager(qvn::kernel::SettingsGetter::getInstance()))
      setDeviceLoginService(std::make_shared<FeatureManagerLogin>(*manager));
  }
  return runGUIMain(*host->shareFlow);
}
