/*
 * Turns whatever escapes a command body into a report and an exit status: the body's own value on
 * a normal return, 0 for a user interrupt, 1 for any other exception. The interrupt test comes
 * first, because the typed handlers after it would report Ctrl+C as a failure.
 */
#include "app/TopLevel.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/Interrupts.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/server/Socket.hpp"
#include "bases/tunnel/TunnelErrors.hpp"

namespace qvn {

void printExitOnUserRequest() { kernel::flushPrint("\nExiting on user request (Ctrl+C)..."); }

namespace {

constexpr const char* RELAY_ADVICE =
    "Check that the relay runs and that BUILTIN_TUNNEL, QVN_RELAY_ADDRESS and TUNNEL_TOKEN_SERVER_URL (environment "
    "or the settings file) name it; see \"Running your own relay\" in the README.";

bool isPermissionDenied(const std::system_error& error) {
  // Comparing with std::errc matches by error condition, so a system-category EACCES or EPERM
  // qualifies.
  return error.code() == std::errc::permission_denied || error.code() == std::errc::operation_not_permitted;
}

}  // namespace

int runWithTopLevelHandling(const std::function<int()>& body) {
  const auto logger = kernel::getLogger("main");
  try {
    return body();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (isUserInterrupt(error)) {
      printExitOnUserRequest();
      return 0;
    }
    try {
      // Handlers are tried in order, so the specific types must stay above std::exception: a
      // parse_error derives from it and would otherwise get the generic report.
      std::rethrow_exception(error);
    } catch (const tunnel::RelayUnreachableError& relay) {
      kernel::sendException(logger, "Cannot reach " + relay.address() + ": " + relay.cause(),
                            std::string(RELAY_ADVICE));
    } catch (const server::ConnectionError&) {
      kernel::sendException(logger, "Failed to connect server");
    } catch (const tunnel::TunnelConnectionError&) {
      kernel::sendException(logger, "Failed to connect server");
    } catch (const nlohmann::json::parse_error&) {
      kernel::sendException(logger, "Server return error");
    } catch (const std::system_error& systemError) {
      // A permission error gets no report here, yet still ends in status 1.
      if (!isPermissionDenied(systemError)) kernel::sendException(logger, systemError);
    } catch (const std::exception& other) {
      kernel::sendException(logger, other);
    } catch (...) {
      kernel::sendException(logger, error);
    }
    return 1;
  }
}

}  // namespace qvn
