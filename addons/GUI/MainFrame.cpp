/*
 * Builds the window from the form's options and the menu data, and runs one share at a time on a
 * worker thread. Start turns the widgets into argument words, parses them and launches the worker;
 * printed lines go through the channel to the console, and dialogs are handed to the window's
 * thread while the worker waits. The worker's last act is to post runFinished, which joins it and
 * frees the buttons. Stop and closing reach the live session through RunControl, the mutex-guarded
 * state both threads share.
 */
#include "addons/GUI/MainFrame.hpp"

#include <future>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wx.h>
#include <CLI/CLI.hpp>

#include "addons/GUI/Dialogs.hpp"
#include "addons/GUI/FileOrFolderChooser.hpp"
#include "addons/GUI/FormRun.hpp"
#include "addons/GUI/WindowShareObserver.hpp"
#include "app/ShareSession.hpp"
#include "app/TopLevel.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/Version.hpp"

namespace qvn::addons::gui {

// Stop may be pressed before the worker has built its session, for instance while the resume
// question is open. The request is kept in the flag and passed on here, so it is not lost. The
// session must not be null.
void RunControl::attach(ShareSession* session) {
  std::lock_guard lock(mutex_);
  session_ = session;
  if (stopRequested_) session_->stop(StopCause::FrontEnd);
}

// Waits for the mutex, so a stop() already using the session finishes before the worker destroys
// it.
void RunControl::detach() {
  std::lock_guard lock(mutex_);
  session_ = nullptr;
}

void RunControl::stop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  if (session_) session_->stop(StopCause::FrontEnd);
}

// Without this, a Stop from the previous run would end the next session as soon as it is attached.
void RunControl::reset() {
  std::lock_guard lock(mutex_);
  stopRequested_ = false;
}

// The base class is initialised before the members, so the title and size are read before settings
// is moved from.
MainFrame::MainFrame(std::unique_ptr<FormParser> form, std::vector<Menu> menus, FrameSettings settings)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(settings.title), wxDefaultPosition,
              wxSize(settings.width, settings.height)),
      form_(std::move(form)),
      menus_(std::move(menus)),
      settings_(std::move(settings)),
      control_(std::make_shared<RunControl>()) {
  std::error_code missing;
  if (std::filesystem::exists(settings_.icon, missing)) {
    wxIcon icon;
    icon.LoadFile(wxString::FromUTF8(settings_.icon.string()), wxBITMAP_TYPE_PNG);
    if (icon.IsOk()) SetIcon(icon);
  }
  if (const std::optional<std::string> mirror = kernel::guiConsoleFileSetting(); mirror && !mirror->empty())
    mirror_ = std::make_unique<std::ofstream>(*mirror, std::ios::trunc);
  channel_ = std::make_shared<ConsoleChannel>(*this, [this](const std::string& line) { appendConsole(line); });
  // The sink holds its own reference to the channel and none to the frame, so a line printed from
  // another thread does not touch the window here.
  kernel::setPrintSink([channel = channel_](std::string_view line, bool) { channel->post(std::string(line)); });
  buildForm();
  buildMenus();
  Bind(wxEVT_CLOSE_WINDOW, &MainFrame::onClose, this);
}

// The sink is removed and the channel closed before the members go. The join must come last but
// cannot be left out: destroying a joinable std::thread terminates the program.
MainFrame::~MainFrame() {
  kernel::setPrintSink({});
  channel_->close();
  if (worker_.joinable()) worker_.join();
}

void MainFrame::buildForm() {
  // Child windows belong to their parents, which delete them.
  auto* panel = new wxPanel(this);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(panel, wxID_ANY, wxString::FromUTF8(form_->description())), 0, wxALL, 10);

  wxStaticBoxSizer* group = nullptr;
  bool firstInGroup = true;
  // Options are laid out in the parser's order, and widgets_ keeps that order for formWords().
  // Chooser options get their own row; the others share one box of radio buttons, so one of them
  // is selected at a time.
  for (CLI::Option* option : form_->options()) {
    const FormOptionSpec& spec = form_->spec(option);
    OptionWidget widget;
    widget.option = option;
    if (spec.widget == FormWidget::FileOrFolderChooser) {
      auto* label = new wxStaticText(panel, wxID_ANY, wxString::FromUTF8(spec.label));
      label->SetFont(label->GetFont().Bold());
      sizer->Add(label, 0, wxLEFT | wxRIGHT, 10);
      sizer->Add(new wxStaticText(panel, wxID_ANY, wxString::FromUTF8(option->get_description())), 0, wxLEFT | wxRIGHT,
                 10);
      widget.chooser = new FileOrFolderChooserWidget(panel, wxString::FromUTF8(spec.initial.value_or("")));
      sizer->Add(widget.chooser, 0, wxEXPAND | wxALL, 10);
    } else {
      // Created at the first option that is not a chooser, whose group name becomes the box's
      // title.
      if (!group) {
        group = new wxStaticBoxSizer(wxVERTICAL, panel, wxString::FromUTF8(spec.group));
        sizer->Add(group, 0, wxEXPAND | wxALL, 10);
      }
      wxWindow* box = group->GetStaticBox();
      // The label's first letter is its keyboard mnemonic.
      widget.radio = new wxRadioButton(box, wxID_ANY, "&" + wxString::FromUTF8(spec.label), wxDefaultPosition,
                                       wxDefaultSize, firstInGroup ? wxRB_GROUP : 0);
      // wxRB_GROUP on the first button starts the group and later buttons join it; preselecting
      // the first means there is a selection from the outset.
      widget.radio->SetValue(firstInGroup);
      firstInGroup = false;
      group->Add(widget.radio, 0, wxALL, 5);
      if (spec.widget == FormWidget::Choice) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(box, wxID_ANY, wxString::FromUTF8(option->get_description())), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
        wxArrayString choices;
        for (const std::string& choice : spec.choices) choices.push_back(wxString::FromUTF8(choice));
        // A wxChoice is a read-only list by nature.
        widget.choice = new wxChoice(box, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices);
        // A new wxChoice has no selection, and formWords() would then pass an empty word as the
        // option's value.
        if (!choices.empty()) widget.choice->SetSelection(0);
        row->Add(widget.choice, 0);
        group->Add(row, 0, wxLEFT | wxBOTTOM, 28);
      }
    }
    widgets_.push_back(widget);
  }

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  startButton_ = new wxButton(panel, wxID_ANY, "&Start");
  stopButton_ = new wxButton(panel, wxID_ANY, "S&top");
  stopButton_->Disable();
  buttons->Add(startButton_, 0, wxRIGHT, 8);
  buttons->Add(stopButton_, 0);
  sizer->Add(buttons, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);

  console_ = new wxTextCtrl(panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
  console_->SetFont(wxFont(wxFontInfo(9).Family(wxFONTFAMILY_TELETYPE)));
  sizer->Add(console_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  panel->SetSizer(sizer);

  startButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { start(); });
  stopButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { stop(); });
}

// The tables filled here point into menus_, so that vector and its item lists must not change
// afterwards.
void MainFrame::buildMenus() {
  auto* bar = new wxMenuBar();
  for (const Menu& menu : menus_) {
    auto* items = new wxMenu();
    std::vector<const MenuItem*> checks;
    for (const MenuItem& item : menu.items) {
      if (item.kind == MenuItemKind::CheckMenu) {
        checks.push_back(&item);
        continue;
      }
      const int id = wxWindow::NewControlId();
      items->Append(id, wxString::FromUTF8(item.title));
      menuItems_[id] = &item;
    }
    // Check items go after the menu's other items.
    for (const MenuItem* item : checks) {
      const int id = wxWindow::NewControlId();
      items->AppendCheckItem(id, wxString::FromUTF8(item->title))->Check(item->checked);
      checkItems_.emplace_back(id, item);
    }
    bar->Append(items, wxString::FromUTF8(menu.title));
  }
  SetMenuBar(bar);
  // One handler serves the links and callbacks by id. Other ids, check items included, are skipped
  // so that further handlers can see them.
  Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
    const auto it = menuItems_.find(event.GetId());
    if (it == menuItems_.end()) {
      event.Skip();
      return;
    }
    const MenuItem& item = *it->second;
    if (item.kind == MenuItemKind::Link) {
      kernel::openInBrowser(item.url);
    } else if (const std::optional<MenuOperation> operation = resolveMenuOperation(item.operation)) {
      (*operation)(*this, item, false);
    }
  });
}

void MainFrame::connectCheckItems() {
  for (const auto& [id, item] : checkItems_) {
    // The item pointer is copied into the handler, since the loop's names are gone when the event
    // arrives. The handler is bound to one id, so it leaves the other items alone.
    Bind(
        wxEVT_MENU,
        [this, item = item](wxCommandEvent& event) {
          if (const std::optional<MenuOperation> operation = resolveMenuOperation(item->operation))
            (*operation)(*this, *item, event.IsChecked());
        },
        id);
  }
}

// The index is the menu's position in menus_, counted from 0, as buildMenus() appended them in
// that order.
void MainFrame::setMenuTitle(std::size_t menuIndex, const std::string& title) {
  GetMenuBar()->SetMenuLabel(menuIndex, wxString::FromUTF8(title));
  Refresh();
}

// Rebuilds a command line from the widgets. With /tmp/a chosen and a selected option --keep whose
// list shows "1 day", the words are /tmp/a, --keep, 1 day. An empty path adds no word, which
// start() later sees as a missing file.
std::vector<std::string> MainFrame::formWords() const {
  std::vector<std::string> words;
  for (const OptionWidget& widget : widgets_) {
    if (widget.chooser) {
      if (!widget.chooser->path().empty()) words.push_back(widget.chooser->path());
    } else if (widget.radio && widget.radio->GetValue()) {
      words.push_back(widget.option->get_name());
      if (widget.choice) words.push_back(widget.choice->GetStringSelection().utf8_string());
    }
  }
  return words;
}

void MainFrame::appendConsole(const std::string& line) {
  console_->AppendText(wxString::FromUTF8(line) + "\n");
  // Flushed at each line, so the mirror file can be followed while the run goes on.
  if (mirror_) *mirror_ << line << '\n' << std::flush;
}

// For the worker only: on the window's own thread, get() would block the event loop that has to
// run fn. The promise is shared because it cannot be copied, while the posted function may need to
// be. T cannot be void, as fn's result is passed to set_value().
template <typename T>
T MainFrame::onWindowThread(std::function<T()> fn) {
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> result = answer->get_future();
  CallAfter([fn = std::move(fn), answer] { answer->set_value(fn()); });
  return result.get();
}

void MainFrame::start() {
  if (running_) return;
  console_->Clear();
  if (mirror_) {
    // Reopening with trunc empties the mirror, so it matches the console just cleared.
    mirror_->close();
    mirror_->open(*kernel::guiConsoleFileSetting(), std::ios::trunc);
  }
  // Parsing and the file check come before any state changes, so a rejected form leaves Start
  // enabled and no worker running.
  kernel::ParsedArguments values;
  try {
    values = form_->parse(formWords());
  } catch (const CLI::Error& error) {
    appendConsole(error.what());
    return;
  }
  if (!values.file) {
    appendConsole("Please choose a file or folder to share first.");
    return;
  }
  // Assigning to a std::thread that is still joinable would terminate the program.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  startButton_->Disable();
  stopButton_->Enable();
  // Must precede the worker's start; later it could wipe out a Stop meant for this run.
  control_->reset();

  FormRunHooks hooks;
  // These hooks are called on the worker, so their dialogs go through onWindowThread(). This one
  // returns true just to have a value to wait for.
  hooks.showError = [this](const std::string& message) {
    onWindowThread<bool>([message] {
      showErrorDialog(message);
      return true;
    });
  };
  hooks.askResume = [this](const std::filesystem::path& path, const ResumeInfo& info) {
    return onWindowThread<bool>([this, path, info] { return showResumeConfirmationDialog(path, info, this); });
  };
  hooks.share = [control = control_, channel = channel_](kernel::ParsedArguments& args) {
    WindowShareObserver observer(channel);
    ShareOptions options;
    options.desktop = true;
    ShareSession session(args, options, observer);
    control->attach(&session);
    // Declared after the session, so it is destroyed first: the pointer is cleared while the
    // session still exists, also when run() throws.
    struct Detach {
      RunControl& control;
      ~Detach() { control.detach(); }
    } detach{*control};
    return session.run().exitCode;
  };
  // The worker owns copies of the values, hooks and path, so it does not read form state while the
  // window is in use.
  worker_ = std::thread([this, values, hooks, exePath = settings_.exePath] {
    const int status = runWithTopLevelHandling([&] { return runFormProcedure(values, exePath, hooks); });
    CallAfter([this, status] { runFinished(status); });
  });
}

void MainFrame::stop() {
  if (running_) control_->stop();
}

// Runs on the window's thread. The join is short, since posting this call was the worker's last
// step.
void MainFrame::runFinished(int status) {
  if (worker_.joinable()) worker_.join();
  running_ = false;
  startButton_->Enable();
  stopButton_->Disable();
  kernel::getLogger("gui")->debug("The run ended with status {}", status);
  appendConsole(status == 0 ? "Done." : "Finished with status " + std::to_string(status) + ".");
  // The close that was vetoed during the run is repeated; running_ is now false, so onClose() goes
  // through to Destroy().
  if (closing_) Close();
}

void MainFrame::onClose(wxCloseEvent& event) {
  // A running share is stopped first; the window closes when its run has ended.
  if (running_ && event.CanVeto()) {
    closing_ = true;
    control_->stop();
    event.Veto();
    return;
  }
  Destroy();
}

}  // namespace qvn::addons::gui
