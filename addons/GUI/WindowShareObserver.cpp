/*
 * Turns share events into console lines, and puts the link on the clipboard when it is first ready
 * and again when a reconnect changes it.
 */
#include "addons/GUI/WindowShareObserver.hpp"

#include "bases/kernel/Clipboard.hpp"

namespace qvn::addons::gui {

void WindowShareObserver::linkReady(const ShareLink& link) {
  console_->post("Please share the link below with the person you'd like to share the file with.");
  console_->post(link.link);
  console_->post("");
  kernel::copy2Clipboard(link.link);
  if (link.authUser) {
    console_->post("Authentication enabled - Username: " + *link.authUser);
    console_->post("");
  }
  console_->post("Please keep the application running so the recipient can download the file.");
  console_->post("");
}

void WindowShareObserver::linkRestored(const std::string& link, bool changed) {
  console_->post(changed ? "Reconnected to the relay. The link has changed; please share this one instead:"
                         : "Reconnected to the relay. The link is unchanged:");
  console_->post(link);
  console_->post("");
  // An unchanged link is not copied again, so whatever the user has put on the clipboard since
  // then stays there.
  if (changed) kernel::copy2Clipboard(link);
}

}  // namespace qvn::addons::gui
