/*
 * Builds the result object of a share and hands back a function that writes it to disk. The object
 * is complete when getJSONWriter returns, so a later account change doesn't reach the file.
 * Failures surface only when the returned function runs, and it catches standard exceptions
 * itself.
 */
#include "bases/kernel/JSONWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/SendException.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/util/ControlText.hpp"

namespace qvn::kernel {

namespace {

// The file holds the link (and with it the share) and the account's e-mail: readable by the owner
// only, also when an earlier file of that name was readable by others.
void writePrivateFile(const std::string& path, const std::string& text) {
  // The 0600 mode counts only when open creates the file; an existing one keeps its mode until
  // fchmod below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + " for writing");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Runs before any text is written. An old mode of 0644 gives 0644 & 077 = 044, so it is
  // tightened; 0600 gives 0 and is left alone. Devices and pipes are skipped because they aren't
  // regular files.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    throw std::runtime_error("cannot restrict " + path + " to its owner: " + std::strerror(errno));
  std::size_t done = 0;
  // write may take only part of the text, so each round continues at done. A signal repeats the
  // round, and a return of 0 counts as failure so the loop can't spin.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    done += static_cast<std::size_t>(n);
  }
}

nlohmann::ordered_json optionalText(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json buildJSONResult(const JSONResultArguments& args, std::uint64_t size, const std::string& link,
                                       const std::optional<std::string>& tunnelType, bool e2ee) {
  nlohmann::ordered_json user = {{"user", nullptr}, {"email", nullptr}, {"serial_number", nullptr}};
  // Without constructed settings the three account keys stay in the file as null.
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
  // The empty function must be tested before use, since calling it throws std::bad_function_call.
  if (!args.json || args.json->empty()) return {};
  const std::string path = *args.json;
  const nlohmann::ordered_json result = buildJSONResult(args, size, link, tunnelType, e2ee);
  return [path, result] {
    try {
      // Indents by two and escapes non-ASCII characters. The replace handler matters for paths
      // that aren't valid UTF-8: dump would otherwise throw on them.
      writePrivateFile(path, result.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
      flushPrint("Sharing information saved to " + util::escapeControls(path));
    } catch (const std::exception& e) {
      flushPrintError(std::string("Failed to write JSON file: ") + e.what());
      sendException(getLogger("JSONWriter"), e);
    }
  };
}

}  // namespace qvn::kernel
