/*
 * Runs the service side of an upload: announcing it, polling until the server is ready, reporting
 * its end and showing the user the resulting link. tell() comes first, because it feeds the
 * announcement reply into context_; checkServerReady() and end() then add that context to their
 * own requests and update it from each reply. tell() and end() turn ordinary exceptions into a
 * reply with "success" false and a "message", so callers test the reply, while
 * kernel::UserInterrupt passes through every request. tell() and end() go through the device
 * client, the readiness poll through the plain one.
 */
#include "addons/Upload/BaseUpload.hpp"

#include <chrono>
#include <ctime>
#include <regex>

#include "addons/Features/FeatureManager.hpp"
#include "app/api/APIError.hpp"
#include "app/api/RequestError.hpp"
#include "app/api/ServiceClient.hpp"
#include "bases/kernel/Clipboard.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/reader/SourceReader.hpp"

namespace qvn::addons::upload {

namespace {

constexpr int READY_ATTEMPTS = 10;

auto logger() { return kernel::getLogger("upload"); }

// The service's own "message" of a refusal, else the error's text.
std::string errorText(const std::exception& error) {
  // Two error types can carry the service's own words: here the raw body still has to be parsed,
  // while APIError below holds an already parsed response.
  if (const auto* status = dynamic_cast<const HTTPStatusError*>(&error)) {
    // With exceptions switched off, a malformed body gives a discarded value, which is not an
    // object, so an HTML error page simply falls through to what().
    const auto body = nlohmann::json::parse(status->response().body, nullptr, false);
    if (body.is_object() && body.contains("message") && body["message"].is_string())
      return body["message"].get<std::string>();
  }
  if (const auto* api = dynamic_cast<const APIError*>(&error); api && api->response() && api->response()->is_object()) {
    const auto& body = *api->response();
    if (body.contains("message") && body["message"].is_string()) return body["message"].get<std::string>();
  }
  return error.what();
}

// The fallback serves only a reply that is no object or lacks the key. A "message" that is not a
// string is shown as its JSON text, so 42 gives "42" and null gives "null".
std::string messageOf(const nlohmann::json& reply, const char* fallback) {
  if (!reply.is_object() || !reply.contains("message")) return fallback;
  const auto& message = reply["message"];
  return message.is_string() ? message.get<std::string>() : message.dump();
}

}  // namespace

UploadClients UploadClients::forLoggedInDevice() {
  // The device API handler is reached through FeatureManager only; when the settings hold another
  // kind of manager the cast gives null and the user is told to log in.
  auto* manager = dynamic_cast<features::FeatureManager*>(&kernel::SettingsGetter::getInstance().getFeatureManager());
  if (!manager) throw std::runtime_error("You need to use this feature after login. (Please run qvn login)");
  UploadClients clients;
  clients.device = manager->getDeviceAPIHandler();
  clients.plain = getAPIHandler();
  return clients;
}

// Reformats the link's "until" parameter, so "?until=2031_04_09-18_05" gives "2031-04-09 18:05".
// Only the digit counts are checked, not whether the date exists, and no time zone conversion
// takes place.
std::optional<std::string> storedUntil(const std::string& link) {
  // The leading [?&] keeps a longer name ending in "until" from matching, and the last group
  // demands that the value stops there, so a time with seconds appended is not accepted. Being
  // static, the pattern is compiled once.
  static const std::regex UNTIL(R"([?&]until=(\d{4})_(\d{2})_(\d{2})-(\d{2})_(\d{2})(?:&|#|$))");
  std::smatch match;
  if (!std::regex_search(link, match, UNTIL)) return std::nullopt;
  return match[1].str() + "-" + match[2].str() + "-" + match[3].str() + " " + match[4].str() + ":" + match[5].str();
}

std::string settingsAddress(const std::string& link) {
  // Query and fragment go first, then trailing slashes, so "host/abc/?x=1#y" becomes
  // "host/abc/settings". Without either mark find_first_of gives npos and substr keeps the whole
  // link.
  std::string base = link.substr(0, link.find_first_of("?#"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/settings";
}

std::string localTimeStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // localtime_r fills our own struct, whereas localtime shares a static one between threads.
  localtime_r(&now, &local);
  // A stamp with a four-digit year takes 21 characters and the terminator, so 32 bytes leave room.
  char text[32];
  std::strftime(text, sizeof(text), "[%Y-%m-%d %H:%M:%S]", &local);
  return text;
}

BaseUpload::BaseUpload(std::optional<std::string> serialNumber, bool e2ee, UploadClients clients,
                       kernel::UploadSettings settings)
    : serialNumber_(std::move(serialNumber)),
      e2eeEnabled_(e2ee),
      clients_(std::move(clients)),
      settings_(std::move(settings)) {
  // Tests the members, since the parameter has already been moved from. Later methods dereference
  // both clients without checking.
  if (!clients_.device || !clients_.plain) throw std::invalid_argument("an upload needs its service clients");
}

// The replaced sleeper also sets the pause between readiness polls, as checkServerReady() calls
// retryRule_.sleep directly.
void BaseUpload::setSleeper(Sleeper sleeper) { retryRule_.sleep = std::move(sleeper); }

nlohmann::json BaseUpload::tell(const std::string& uid, const std::string&, const std::string& retention,
                                const std::optional<std::string>& link, reader::SourceReader& reader,
                                const nlohmann::json& extra) {
  try {
    // Keeps a plain pointer to the caller's reader, set before the request and left in place even
    // when the announcement fails.
    reader_ = &reader;
    // An unknown size is sent as 0 and a missing serial number as an empty string; the link, in
    // contrast, is left out when absent.
    nlohmann::json params = {{"t", retention},
                             {"uid", uid},
                             {"size", reader.size().value_or(0)},
                             {"serialNumber", serialNumber_.value_or("")},
                             {"filename", reader.contentName()},
                             {"e2ee", e2eeEnabled_}};
    if (link) params["link"] = *link;
    params["mode"] = mode();
    // Merged last, so an extra entry replaces a standard parameter of the same name, "mode"
    // included.
    if (extra.is_object())
      for (const auto& [name, value] : extra.items()) params[name] = value;
    nlohmann::json reply = clients_.device->get("upload", params, DEFAULT_API_NAMESPACE);
    context_.applyAnnouncement(reply);
    // The context is already updated when announced() runs. A "success" that is present but not a
    // boolean makes value() throw, which the handler below turns into a failure reply.
    if (reply.is_object() && reply.value("success", false) == true) announced(reply, reader);
    return reply;
  } catch (const kernel::UserInterrupt&) {
    throw;
  } catch (const std::exception& error) {
    logger()->error("Upload announcement failed: {}", error.what());
    return {{"success", false}, {"message", errorText(error)}};
  }
}

nlohmann::json BaseUpload::end(const std::string& uid, std::uint64_t size, const std::string& fileName,
                               const std::string& retention, const nlohmann::json& extra) {
  try {
    return callWithRetry(
        [&] {
          // Built inside the lambda so that each attempt sends the context as it stands then. The
          // order matters: mode and then extra overwrite whatever addTo() put under the same
          // names.
          nlohmann::json params = {{"t", retention},       {"uid", uid},
                                   {"size", size},         {"serialNumber", serialNumber_.value_or("")},
                                   {"filename", fileName}, {"e2ee", e2eeEnabled_}};
          context_.addTo(params);
          params["mode"] = mode();
          if (extra.is_object())
            for (const auto& [name, value] : extra.items()) params[name] = value;
          RequestOptions options;
          const double timeout = static_cast<double>(settings_.commitTimeoutSeconds);
          options.timeout = RequestTimeout{timeout, timeout};
          nlohmann::json reply = clients_.device->get("upload/end", params, DEFAULT_API_NAMESPACE, options);
          context_.apply(reply);
          return reply;
        },
        retryRule_);
  } catch (const kernel::UserInterrupt&) {
    throw;
  } catch (const std::exception& error) {
    return {{"success", false}, {"message", std::string(error.what())}};
  }
}

// True only for status "ok". Status "fail" or a reply without success ends the poll at once, while
// another status or an exception other than an interrupt costs one attempt.
bool BaseUpload::checkServerReady(const std::string& uid, const std::string& fileName, std::uint64_t size) {
  // The same setting serves as request timeout and as pause: at 3 seconds, ten undecided attempts
  // sleep 30 seconds in total, plus the time of the requests.
  const auto wait = std::chrono::seconds(settings_.serverReadyWaitSeconds);
  for (int attempt = 1; attempt <= READY_ATTEMPTS; ++attempt) {
    try {
      nlohmann::json params = {
          {"uid", uid}, {"serialNumber", serialNumber_.value_or("")}, {"filename", fileName}, {"size", size}};
      context_.addTo(params);
      RequestOptions options;
      const double seconds = static_cast<double>(settings_.serverReadyWaitSeconds);
      options.timeout = RequestTimeout{seconds, seconds};
      const nlohmann::json reply = clients_.plain->get("upload/valid", params, DEFAULT_API_NAMESPACE, options);
      context_.apply(reply);
      if (reply.is_object() && reply.value("success", false) == true) {
        const std::string status = reply.contains("status") && reply["status"].is_string()
                                       ? reply["status"].get<std::string>()
                                       : std::string();
        if (status == "ok") return true;
        if (status == "fail") {
          kernel::flushPrint("Server validation for UID " + uid + " failed explicitly.");
          return false;
        }
      } else {
        kernel::flushPrint("Server validation for UID " + uid +
                           " returned success=false. Response: " + messageOf(reply, "No message"));
        return false;
      }
    } catch (const kernel::UserInterrupt&) {
      throw;
    } catch (const RequestError& error) {
      // Both handlers fall through to the sleep and the next attempt; they differ only in wording
      // and log level.
      kernel::flushPrint("Retrying server ready check for UID " + uid + " due to request error: " + error.what());
      logger()->warn("Server ready check for {} failed: {}", uid, error.what());
    } catch (const std::exception& error) {
      kernel::flushPrint("Retrying server ready check for UID " + uid + " due to unexpected error: " + error.what());
      logger()->error("Server ready check for {} failed: {}", uid, error.what());
    }
    retryRule_.sleep(wait);
  }
  kernel::flushPrint("Server for UID " + uid + " did not become ready after " + std::to_string(READY_ATTEMPTS) +
                     " retries.");
  return false;
}

void BaseUpload::publish(const UploadResult& result) {
  const std::string link = result.link.value_or("");
  kernel::flushPrint("Please share the link below with the person you'd like to share the file with.");
  kernel::flushPrint();
  kernel::flushPrint(link);
  kernel::flushPrint();
  // Copied after printing, so the link is already on screen whatever becomes of the clipboard.
  kernel::copy2Clipboard(link);
  if (const auto until = storedUntil(link)) {
    kernel::flushPrint("Your file will be stored on our servers until " + *until);
  } else {
    // The service always names the end of the period; without it the period is not known here.
    kernel::flushPrint("Your file will be stored on our servers for the chosen period.");
  }
  kernel::flushPrint("Once the sharing duration ends, your files will be permanently removed from our servers.");
  kernel::flushPrint();
  kernel::flushPrint("To see or change this upload's name, expiry and downloads, open its settings page:");
  kernel::flushPrint(settingsAddress(link));
}

}  // namespace qvn::addons::upload
