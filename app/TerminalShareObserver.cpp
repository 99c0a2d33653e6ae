/*
 * Turns a share's events into console output. The first link and a changed one both go through
 * showLink, so each reaches the clipboard and, if asked for, the QR code. The flags are set at
 * construction and never change, so concurrent calls need no lock for them.
 */
#include "app/TerminalShareObserver.hpp"

#include "app/TopLevel.hpp"
#include "bases/kernel/Clipboard.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/QRCode.hpp"

namespace qvn {

void TerminalShareObserver::message(const std::string& line) { kernel::flushPrint(line); }

void TerminalShareObserver::errorMessage(const std::string& line) { kernel::flushPrintError(line); }

void TerminalShareObserver::progress(const std::string& line) { kernel::flushPrint(line); }

void TerminalShareObserver::showLink(const std::string& link) {
  kernel::flushPrint(link + "\n");
  if (qr_) kernel::printQRCode(link);
  kernel::copy2Clipboard(link);
}

void TerminalShareObserver::linkReady(const ShareLink& link) {
  kernel::flushPrint("Please share the link below with the person you'd like to share the file with.");
  showLink(link.link);
  if (link.authUser) kernel::flushPrint("Authentication enabled - Username: " + *link.authUser + "\n");
  kernel::flushPrint("Please keep the application running so the recipient can download the file.");
  kernel::flushPrint(desktop_ ? "" : "Press Ctrl+C to terminate the program when done.\n");
}

void TerminalShareObserver::linkRestored(const std::string& link, bool changed) {
  // The link already handed out still works, so the clipboard is left alone.
  if (!changed) {
    kernel::flushPrint("Reconnected to the relay. The link is unchanged:");
    kernel::flushPrint(link + "\n");
    return;
  }
  kernel::flushPrint("Reconnected to the relay. The link has changed; please share this one instead:");
  showLink(link);
}

// The server has printed its own lines about the download already.
void TerminalShareObserver::downloadDone(int) {}

void TerminalShareObserver::ended(const ShareOutcome& outcome) {
  // Other endings add no line here. ShareSession::run() returns normally after Ctrl+C, so
  // runWithTopLevelHandling does not print the exit line a second time.
  if (outcome.end == ShareEnd::Interrupted) printExitOnUserRequest();
}

}  // namespace qvn
