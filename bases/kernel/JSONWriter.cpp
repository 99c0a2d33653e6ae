#include "bases/kernel/JSONWriter.hpp"

#include <fstream>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/SettingsGetter.hpp"

namespace qvn {

namespace {

nlohmann::ordered_json optionalText(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json buildJSONResult(const JSONResultArguments& args, std::uint64_t size, const std::string& link,
                                       const std::optional<std::string>& tunnelType, bool e2ee) {
  nlohmann::ordered_json user = {{"user", nullptr}, {"email", nullptr}, {"serial_number", nullptr}};
  if (SettingsGetter::isConstructed()) {
    const User& account = SettingsGetter::getInstance().getFeatureManager().user();
    user["user"] = optionalText(account.name());
    user["email"] = optionalText(account.email());
    user["serial_number"] = optionalText(account.serialNumber());
  }
  nlohmann::ordered_json result;
  result["file"] = args.file;
  result["file_size"] = size;
  result["upload_mode"] = args.upload ? "server" : "p2p";
  result["tunnel_type"] = tunnelType.value_or("default");
  result["link"] = link;
  result["e2ee"] = e2ee;
  result["user"] = user;
  return result;
}

std::function<void()> getJSONWriter(const JSONResultArguments& args, std::uint64_t size, const std::string& link,
                                    const std::optional<std::string>& tunnelType, bool e2ee) {
  if (!args.json || args.json->empty()) return {};
  const std::string path = *args.json;
  const nlohmann::ordered_json result = buildJSONResult(args, size, link, tunnelType, e2ee);
  return [path, result] {
    try {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot open " + path + " for writing");
      out << result.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
      out.flush();
      if (!out) throw std::runtime_error("cannot write " + path);
      flushPrint("Sharing information saved to " + path);
    } catch (const std::exception& e) {
      flushPrintError(std::string("Failed to write JSON file: ") + e.what());
      sendException(getLogger("JSONWriter"), e);
    }
  };
}

}  // namespace qvn
