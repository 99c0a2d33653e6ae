#include "bases/kernel/Constants.hpp"

#include <algorithm>

#include "bases/kernel/Env.hpp"

namespace qvn {

namespace {

std::string trimTrailingSlashes(std::string address) {
  while (address.size() > 1 && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace

std::size_t transferChunkSize() {
  static const std::size_t value = [] {
    const auto raw = getEnv("TRANSFER_CHUNK_SIZE");
    if (!raw || raw->empty()) return DEFAULT_TRANSFER_CHUNK_SIZE;
    const auto parsed = parseWholeNumber(*raw);
    if (!parsed || *parsed <= 0)
      throw InvalidSettingError("TRANSFER_CHUNK_SIZE must be a positive whole number of bytes, got \"" + *raw +
                                "\"");
    return static_cast<std::size_t>(*parsed);
  }();
  return value;
}

const std::string& staticServer() {
  static const std::string value = [] {
    const auto raw = getEnv("STATIC_SERVER");
    return trimTrailingSlashes(raw && !raw->empty() ? *raw : DEFAULT_STATIC_SERVER);
  }();
  return value;
}

const std::string& defaultServer() { return staticServer(); }

const std::string& supportUrl() {
  static const std::string value = staticServer() + "/support/";
  return value;
}

const std::string& downloadPageUrl() {
  static const std::string value = staticServer() + "/download/";
  return value;
}

const std::vector<std::string>& languages() {
  static const std::vector<std::string> value;
  return value;
}

const std::vector<std::pair<std::string, std::chrono::hours>>& retentionTimes() {
  using std::chrono::hours;
  static const std::vector<std::pair<std::string, hours>> value = {
      {"3 hours", hours(3)},   {"6 hours", hours(6)},    {"12 hours", hours(12)},   {"24 hours", hours(24)},
      {"72 hours", hours(72)}, {"1 week", hours(7 * 24)}, {"2 weeks", hours(14 * 24)},
  };
  return value;
}

void validateSettingsEnvironment() {
  transferChunkSize();
  staticServer();
}

std::string detectOSLanguage() {
  std::string locale = getEnv("LC_ALL", getEnv("LC_MESSAGES", getEnv("LANG", std::string())));
  const auto cut = locale.find_first_of("_.@");
  if (cut != std::string::npos) locale.resize(cut);
  const auto& known = languages();
  if (!locale.empty() && std::find(known.begin(), known.end(), locale) != known.end()) return locale;
  return "english";
}

}  // namespace qvn
