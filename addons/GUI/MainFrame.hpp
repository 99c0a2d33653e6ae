#pragma once
// The form window: one widget per option of the form's parser, Start and Stop, the console area and
// the menu bar. A run goes on a worker thread; its lines come back through the console channel.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <wx/frame.h>

#include "addons/GUI/ConsoleChannel.hpp"
#include "addons/GUI/FormParser.hpp"
#include "addons/GUI/MenuModel.hpp"

class wxButton;
class wxChoice;
class wxRadioButton;
class wxTextCtrl;

namespace qvn {
class ShareSession;
}

namespace qvn::addons::gui {

class FileOrFolderChooserWidget;

// The session of the run in progress, for Stop.
class RunControl {
 public:
  void attach(ShareSession* session);
  void detach();
  void stop();
  void reset();

 private:
  std::mutex mutex_;
  ShareSession* session_ = nullptr;
  bool stopRequested_ = false;
};

struct FrameSettings {
  std::string title = "Quorvane";
  int width = 610;
  int height = 630;
  std::filesystem::path icon;
  std::filesystem::path exePath;
};

class MainFrame : public wxFrame, public MenuBarView {
 public:
  MainFrame(std::unique_ptr<FormParser> form, std::vector<Menu> menus, FrameSettings settings);
  ~MainFrame() override;

  void setMenuTitle(std::size_t menuIndex, const std::string& title) override;
  wxWindow* window() override { return this; }
  // Binds the check items; called once the window is shown.
  void connectCheckItems();

 private:
  struct OptionWidget {
    CLI::Option* option = nullptr;
    FileOrFolderChooserWidget* chooser = nullptr;
    wxRadioButton* radio = nullptr;
    wxChoice* choice = nullptr;
  };

  void buildForm();
  void buildMenus();
  std::vector<std::string> formWords() const;
  void appendConsole(const std::string& line);
  void start();
  void stop();
  void runFinished(int status);
  void onClose(wxCloseEvent& event);
  // Runs fn on the window's thread and waits for its answer (dialogs a run raises).
  template <typename T>
  T onWindowThread(std::function<T()> fn);

  std::unique_ptr<FormParser> form_;
  std::vector<Menu> menus_;
  FrameSettings settings_;
  std::vector<OptionWidget> widgets_;
  std::map<int, const MenuItem*> menuItems_;
  std::vector<std::pair<int, const MenuItem*>> checkItems_;
  wxButton* startButton_ = nullptr;
  wxButton* stopButton_ = nullptr;
  wxTextCtrl* console_ = nullptr;
  std::unique_ptr<std::ofstream> mirror_;
  std::shared_ptr<ConsoleChannel> channel_;
  std::shared_ptr<RunControl> control_;
  std::thread worker_;
  bool running_ = false;
  bool closing_ = false;
};

}  // namespace qvn::addons::gui
