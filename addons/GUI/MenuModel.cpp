/*
 * Builds the menu bar's contents as plain data and keeps a table of named operations. Items made
 * here carry an operation's name, not a function, so the menus can be built before the operation
 * is registered; the name is looked up when the item is used. The table is shared by the whole
 * process and guarded by one mutex.
 */
#include "addons/GUI/MenuModel.hpp"

#include <map>
#include <mutex>

#include "bases/kernel/Constants.hpp"

namespace qvn::addons::gui {

namespace {

// Function-local statics are built on first use, so a registration does not depend on the order in
// which globals are initialised.
std::mutex& operationsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, MenuOperation>& operations() {
  static std::map<std::string, MenuOperation> table;
  return table;
}

MenuItem link(std::string title, std::string url) {
  MenuItem item;
  item.kind = MenuItemKind::Link;
  item.title = std::move(title);
  item.url = std::move(url);
  return item;
}

}  // namespace

std::string accountMenuTitle(const std::optional<std::string>& email) {
  return "\xF0\x9F\x91\xA4 Account (" + (email ? *email : std::string("this device is not activated")) + ")";
}

std::vector<Menu> createMenu(const MenuInputs& inputs) {
  std::vector<Menu> menus;
  Menu account{accountMenuTitle(inputs.accountEmail), {}};
  account.items.push_back(link("\xF0\x9F\x94\x90 User Settings", inputs.baseAddress + "/user/settings"));
  // Activation is offered just while no account is logged in.
  if (!inputs.accountEmail) {
    MenuItem activate;
    activate.kind = MenuItemKind::Callback;
    activate.title = "\xF0\x9F\x93\xB2 Activate This Device";
    activate.operation = std::string("gui:handleDeviceRegister");
    account.items.push_back(std::move(activate));
  }
  menus.push_back(std::move(account));

  MenuItem e2ee;
  e2ee.kind = MenuItemKind::CheckMenu;
  e2ee.title = "\xF0\x9F\x94\x90 Enable End-to-End Encryption";
  e2ee.operation = std::string("gui:handleE2EEToggle");
  e2ee.checked = inputs.e2eeEnabled;
  menus.push_back(Menu{"\xF0\x9F\x94\xA7 Preferences", {std::move(e2ee)}});

  menus.push_back(Menu{std::string("Help (v") + kernel::PUBLIC_VERSION + ")",
                       {link("\xF0\x9F\x8E\x93 Tutorial", inputs.baseAddress + "/tutorial"),
                        link("\xF0\x9F\x95\xB5\xEF\xB8\x8F\xE2\x99\x82\xEF\xB8\x8F Privacy Policy",
                             inputs.baseAddress + "/static/Privacy.html"),
                        link("\xF0\x9F\x93\x9C Terms of Usage", inputs.baseAddress + "/static/TermsOfUsage.html")}});

  // Incompatibility outranks an update: when both hold, the first notice alone is shown. With
  // neither, the bar has three menus instead of four.
  std::optional<std::string> notice;
  if (!inputs.compatible)
    notice = "\xE2\x9A\xA0\xEF\xB8\x8F VERSION INCOMPATIBLE!";
  else if (inputs.serverIsNewer)
    notice = "\xE2\x9C\xA8 Update available!";
  if (notice)
    menus.push_back(Menu{*notice, {link("\xE2\xAC\x87\xEF\xB8\x8F Download latest version", inputs.downloadPage)}});
  return menus;
}

// Registering a name again replaces its earlier operation.
void registerMenuOperation(const std::string& name, MenuOperation operation) {
  std::lock_guard lock(operationsMutex());
  operations()[name] = std::move(operation);
}

// Gives nothing for an empty function or an unknown name, so callers can test the result before
// calling. A copy is returned and the lock released, which lets the operation itself register or
// resolve others without deadlock.
std::optional<MenuOperation> resolveMenuOperation(const std::variant<MenuOperation, std::string>& operation) {
  if (const auto* direct = std::get_if<MenuOperation>(&operation)) {
    if (*direct) return *direct;
    return std::nullopt;
  }
  std::lock_guard lock(operationsMutex());
  const auto it = operations().find(std::get<std::string>(operation));
  if (it == operations().end()) return std::nullopt;
  return it->second;
}

}  // namespace qvn::addons::gui
