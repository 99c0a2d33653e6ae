// Remote file names: whatever a server puts in Content-Disposition or a URL path, the name the
// downloader saves under is one plain component (no separator, no control character, not a
// dotfile, never empty). A name the sharing server encodes comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bases/downloader/RemoteFileName.hpp"
#include "bases/server/UrlCodec.hpp"

namespace {

void checkSafe(const std::string& name) {
  if (name.empty()) __builtin_trap();
  if (name.front() == '.' || name.front() == ' ' || name.back() == ' ') __builtin_trap();
  for (const unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkSafe(qvn::downloader::parseContentDispositionName(input));
  checkSafe(qvn::downloader::safeFileName(input));
  checkSafe(qvn::downloader::nameFromURLPath(input));
  for (const auto& parameter : qvn::downloader::headerParameters(input)) {
    if (parameter.name.find_first_of(";=") != std::string::npos) __builtin_trap();
  }

  // The header the sharing server sends for a name, read back by the downloader.
  const std::string name = qvn::downloader::safeFileName(input);
  const std::string encoded = qvn::server::percentEncode(name);
  const std::string header = "attachment; filename=" + encoded + "; filename*=UTF-8''" + encoded;
  if (qvn::downloader::parseContentDispositionName(header) != name) __builtin_trap();
  if (qvn::downloader::parseContentDispositionName("attachment; filename=" + encoded) != name) __builtin_trap();
  return 0;
}
