/*
 * Supplies the service's addresses, the fixed choice lists and the interface language. The two
 * page addresses are built from staticServer() on their first call and kept, so a later change of
 * that setting does not reach them.
 */
#include "bases/kernel/Constants.hpp"

#include <algorithm>

namespace qvn::kernel {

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
      {"3 hours", hours(3)},   {"6 hours", hours(6)},     {"12 hours", hours(12)},     {"24 hours", hours(24)},
      {"72 hours", hours(72)}, {"1 week", hours(7 * 24)}, {"2 weeks", hours(14 * 24)},
  };
  return value;
}

std::string detectOSLanguage() {
  std::string locale = localeSetting();
  // Keeps the part before the territory, encoding or modifier: "de_DE.UTF-8" becomes "de". As
  // languages() is empty, the search below finds nothing and the result is "english".
  const auto cut = locale.find_first_of("_.@");
  if (cut != std::string::npos) locale.resize(cut);
  const auto& known = languages();
  if (!locale.empty() && std::find(known.begin(), known.end(), locale) != known.end()) return locale;
  return "english";
}

}  // namespace qvn::kernel
