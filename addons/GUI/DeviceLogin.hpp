#pragma once
// The device login the account menu starts. The account addon provides the service; until it
// registers one, the menu item reports that activation is not available.
#include <memory>
#include <optional>
#include <string>

#include "addons/GUI/MenuModel.hpp"

namespace qvn::addons::gui {

class DeviceLoginService {
 public:
  virtual ~DeviceLoginService() = default;
  // Logs this device in; mode "web" opens the browser and waits for the outcome. Blocks.
  virtual bool login(const std::optional<std::string>& email, const std::string& mode) = 0;
  // The e-mail of the account logged in on this device, if any.
  virtual std::optional<std::string> accountEmail() = 0;
};

void setDeviceLoginService(std::shared_ptr<DeviceLoginService> service);
std::shared_ptr<DeviceLoginService> deviceLoginService();

// The "Activate This Device" item: a non-blocking dialog while a background login waits.
void handleDeviceRegister(MenuBarView& bar, const MenuItem& item, bool checked);

inline constexpr const char* ACTIVATION_TEXT =
    "\xF0\x9F\x8C\x90 Your browser has been opened to complete login and activate this device. \xF0\x9F\x8C\x90\n"
    "If you\xE2\x80\x99"
    "d like to cancel, click below.";

}  // namespace qvn::addons::gui
