#pragma once
// The retry rule of the upload's service calls (end, commit): a reply of any content is returned at
// once; network failures are retried with a doubling delay; any other error ends the rule at once.
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

namespace qvn::addons::upload {

// Waits the delay; the default sleeps and gives up with UserInterrupt at Ctrl+C.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper interruptibleSleeper();

struct RetryRule {
  int retries = 3;          // after the first attempt
  double firstDelay = 1.0;  // seconds
  double factor = 2.0;
  Sleeper sleep = interruptibleSleeper();
};

// The reply of call, or {"success": false, "message": ...} (the network error after every attempt, or
// "API call error: ..." for an error that is not a network failure). A user interrupt passes through.
nlohmann::json callWithRetry(const std::function<nlohmann::json()>& call, const RetryRule& rule = {});

}  // namespace qvn::addons::upload
