// The signalling routes of the sharing server, served by the WebRTC sender.
#include <algorithm>
#include <cctype>

#include "bases/kernel/Logging.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/server/DownloadHandler.hpp"
#include "bases/server/Server.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/FormatSize.hpp"
#include "bases/webrtc/WebRTCManager.hpp"

namespace qvn::webrtc {
namespace {

std::shared_ptr<spdlog::logger> routeLogger() { return kernel::getLogger("WebRTCRoutes"); }

// The order of the names matters: a Chrome User-Agent also contains "Safari", so "chrome" has to
// be tested before "safari". A missing header is treated as an empty string and gives "unknown".
std::string browserHint(const std::optional<std::string>& userAgent) {
  std::string ua = util::asciiLower(userAgent.value_or(""));
  for (const char* name : {"firefox", "chrome", "edge", "safari"}) {
    if (ua.find(name) != std::string::npos) return name;
  }
  return "unknown";
}

// The query's offset as a decimal integer; 0 when missing or not a number.
std::uint64_t offsetOf(const server::QueryMap& query) {
  auto text = server::firstValue(query, "offset");
  if (!text) return 0;
  std::uint64_t value = 0;
  try {
    std::size_t used = 0;
    long long parsed = std::stoll(*text, &used);
    // stoll stops at the first character that is not a digit, so the count of used characters has
    // to match the whole text: "4096" gives 4096, but "12ab" uses 2 of 4 characters and gives 0.
    // Negative numbers also give 0, which keeps the cast to unsigned from turning them into huge
    // offsets.
    value = used == text->size() && parsed > 0 ? static_cast<std::uint64_t>(parsed) : 0;
  } catch (const std::exception&) {
    // stoll throws both for text without a leading number and for one too large for long long;
    // either way the transfer starts from the beginning.
    value = 0;
  }
  routeLogger()->info("Resume requested from offset: {}", value);
  return value;
}

void handleOffer(WebRTCManager& manager, server::DownloadHandler& handler, const server::QueryMap& query) {
  // Answered before createOffer is reached, so a simulated failure leaves no peer behind in the
  // manager. An absent parameter counts as false.
  if (server::DownloadHandler::parseURLBooleanParam(server::firstValue(query, "simulate-ice-failure"))
          .value_or(false)) {
    routeLogger()->warn("Debug: Simulating ICE failure - returning 500 error");
    handler.sendError(500, "Simulated ICE connection failure for testing");
    return;
  }
  // Only logged here: the stall is played out by the receiver, and the offer is made as usual.
  if (server::DownloadHandler::parseURLBooleanParam(server::firstValue(query, "simulate-stall")).value_or(false)) {
    routeLogger()->warn("Debug: receiver simulates a stall after {} bytes",
                        server::firstValue(query, "stall-after").value_or("?"));
  }
  try {
    std::uint64_t offset = offsetOf(query);
    server::FileInfo info = handler.getFileInfo(false);
    auto userAgent = handler.request().headers.get("User-Agent");
    std::string hint = browserHint(userAgent);
    routeLogger()->info("Detected browser: {} from User-Agent: {}...", hint,
                        userAgent ? userAgent->substr(0, 100) : std::string("N/A"));
    // A borrowed pointer, the server keeps ownership. It is null when end-to-end encryption is
    // off.
    e2ee::E2EEManager* e2ee = handler.server().e2eeEnabled ? handler.server().e2eeManager.get() : nullptr;
    auto offer = manager.createOffer(
        info.path, info.size, [](std::uint64_t bytes) { return util::formatSize(bytes); }, hint, offset, e2ee);
    handler.sendBytes(offer.dump(), "application/json; charset=utf-8");
  } catch (const std::exception& e) {
    routeLogger()->error("Offer failed: {}", e.what());
    handler.sendError(500, e.what());
  }
}

// The receiver tells the outcomes apart by status: 404 for a missing or unknown peer, 204 when
// there is no candidate to hand over, a JSON body when there is one, and 500 for other failures.
void handleCandidatePoll(WebRTCManager& manager, server::DownloadHandler& handler, const server::QueryMap& query) {
  auto peer = server::firstValue(query, "peer");
  if (!peer || peer->empty()) {
    handler.handle404("Missing peer parameter");
    return;
  }
  std::optional<nlohmann::ordered_json> candidate;
  try {
    // getCandidates reports an unknown peer as std::invalid_argument. That handler has to stay
    // ahead of the std::exception one, which would otherwise catch it too and answer 500.
    candidate = manager.getCandidates(*peer);
  } catch (const std::invalid_argument&) {
    handler.handle404("Unknown peer");
    return;
  } catch (const std::exception& e) {
    handler.sendError(500, e.what());
    return;
  }
  if (!candidate) {
    handler.response().sendResponse(204);
    handler.response().endHeaders();
    return;
  }
  handler.sendBytes(candidate->dump(), "application/json; charset=utf-8");
}

// Runs the operation to its end before anything is sent, so that an exception can still become a
// 500 response.
void answerText(server::DownloadHandler& handler, const std::function<std::string()>& operation) {
  std::string text;
  try {
    text = operation();
  } catch (const std::exception& e) {
    handler.sendError(500, e.what());
    return;
  }
  handler.sendBytes(text, "text/plain; charset=utf-8");
}

}  // namespace

// The handlers stored here keep plain pointers to the manager and the download handler, so both
// have to exist for as long as the path maps can be used.
void WebRTCManager::registerRoutes(server::DownloadHandler& handler) {
  server::DownloadHandler* h = &handler;
  handler.getPathMap["/offer"] = [this, h](const server::QueryMap& query) { handleOffer(*this, *h, query); };
  handler.getPathMap["/candidate"] = [this, h](const server::QueryMap& query) {
    handleCandidatePoll(*this, *h, query);
  };
  // Listing a path in the HEAD table makes it reachable only under the link prefix.
  for (const char* path : {"/offer", "/candidate", "/answer", "/complete"}) {
    handler.headPathMap[path] = [h](const server::QueryMap&) { h->handleForbiddenHead(); };
  }
  handler.postPathMap["/answer"] = [this, h](const nlohmann::json& body) {
    // The inner lambda can refer to body by reference because answerText calls it before
    // returning.
    answerText(*h, [&] { return setAnswer(body); });
  };
  handler.postPathMap["/candidate"] = [this, h](const nlohmann::json& body) {
    answerText(*h, [&] { return addCandidate(body); });
  };
  handler.postPathMap["/complete"] = [this, h](const nlohmann::json& body) {
    answerText(*h, [&] { return notifyDownloadComplete(body); });
  };
}

}  // namespace qvn::webrtc
