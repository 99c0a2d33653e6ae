/*
 * Runs one service call until it answers or the attempts are used up, and turns the final failure
 * into a JSON object, so that callers examine a reply instead of catching network errors. The wait
 * is a function in the rule, so it can be replaced without touching the loop.
 */
#include "addons/Upload/ServiceCallRetry.hpp"

#include <cstdio>

#include "app/api/RequestError.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/cli/Interrupt.hpp"

namespace qvn::addons::upload {

Sleeper interruptibleSleeper() {
  return [](std::chrono::milliseconds delay) { kernel::interruptibleSleep(delay); };
}

nlohmann::json callWithRetry(const std::function<nlohmann::json()>& call, const RetryRule& rule) {
  // The default 3 retries give 4 attempts with waits of 1, 2 and 4 seconds between them.
  const int attempts = rule.retries + 1;
  double delay = rule.firstDelay;
  std::string lastError;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    try {
      return call();
    } catch (const RequestError& error) {
      lastError = error.what();
      if (attempt < attempts) {
        kernel::flushPrint("API call failed (attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) +
                           "): " + lastError);
        char wait[64];
        std::snprintf(wait, sizeof(wait), "%.1f", delay);
        kernel::flushPrint(std::string("Retrying in ") + wait + " seconds...");
        // An interrupt thrown by this wait leaves the function directly, because the handlers
        // below do not cover code inside a sibling handler.
        rule.sleep(std::chrono::milliseconds(static_cast<long long>(delay * 1000)));
        delay *= rule.factor;
      } else {
        kernel::flushPrint("API call failed permanently after " + std::to_string(attempts) + " attempts: " + lastError);
      }
    } catch (const kernel::UserInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      kernel::getLogger("upload")->error("API call error: {}", error.what());
      return {{"success", false}, {"message", std::string("API call error: ") + error.what()}};
    }
  }
  return {{"success", false},
          {"message", "Network error after " + std::to_string(attempts) + " attempts: " + lastError}};
}

}  // namespace qvn::addons::upload
