#pragma once
// The menu bar as data: built once before the window opens, turned into toolkit menus by the window.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class wxWindow;

namespace qvn::addons::gui {

enum class MenuItemKind { Link, Callback, CheckMenu };

struct MenuItem;
class MenuBarView;

// An item's operation: called with the menu bar, the item and the new check state (false for a
// plain callback).
using MenuOperation = std::function<void(MenuBarView& bar, const MenuItem& item, bool checked)>;

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Link;
  std::string title;
  std::string url;                                     // Link
  std::variant<MenuOperation, std::string> operation;  // Callback, CheckMenu: direct or "module:operation"
  bool checked = false;                                // CheckMenu: the initial state
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// What the window does for a callback: retitle the account menu, redraw.
class MenuBarView {
 public:
  virtual ~MenuBarView() = default;
  virtual void setMenuTitle(std::size_t menuIndex, const std::string& title) = 0;
  // The window dialogs are centred on.
  virtual wxWindow* window() = 0;
};

// What the menus are built from, read once.
struct MenuInputs {
  std::string baseAddress;                  // the service's base address
  std::optional<std::string> accountEmail;  // set when an account is logged in on this device
  bool e2eeEnabled = false;
  bool serverIsNewer = false;
  bool compatible = true;
  std::string downloadPage;  // the latest version's download page
};

std::string accountMenuTitle(const std::optional<std::string>& email);

// The menus in order: account, preferences, help, and the version notice when there is one.
std::vector<Menu> createMenu(const MenuInputs& inputs);

// The operation an item names as "module:operation", from the operations registered under that name.
void registerMenuOperation(const std::string& name, MenuOperation operation);
std::optional<MenuOperation> resolveMenuOperation(const std::variant<MenuOperation, std::string>& operation);

}  // namespace qvn::addons::gui
