#pragma once
// Turning what a server says about a file's name into a name that is safe to create locally.
#include <string>
#include <string_view>
#include <vector>

#include "bases/util/AsciiText.hpp"

namespace qvn::downloader {

inline constexpr const char* FALLBACK_FILE_NAME = "download.bin";

// The last component of name ('/' and '\\' both separate), control characters as '_', without
// leading dots and spaces or trailing spaces; "download.bin" when nothing is left. A remote name
// therefore never climbs out of the directory it is saved in, nor lands on a dotfile there.
std::string safeFileName(const std::string& name);

// One "name=value" of a header such as Content-Disposition: name lower-cased, a quoted value unescaped.
struct HeaderParameter {
  std::string name;
  std::string value;
};
// The parameters in order; segments without '=' (the disposition type) are skipped.
std::vector<HeaderParameter> headerParameters(std::string_view value);

// Name from a Content-Disposition value: filename* (RFC 5987, UTF-8 or ISO-8859-1) first, then
// filename (percent-decoded), else "download.bin"; always reduced by safeFileName.
std::string parseContentDispositionName(const std::string& contentDisposition);

// Name from the last segment of a URL's path (query and fragment ignored), or "index.html" when empty.
std::string nameFromURLPath(const std::string& url);

}  // namespace qvn::downloader
