#pragma once
// Turning what a server says about a file's name into a name that is safe to create locally.
#include <string>

#include "bases/kernel/AsciiText.hpp"

namespace qvn {

inline constexpr const char* FALLBACK_FILE_NAME = "download.bin";


// The last component of name ('/' and '\' both separate); "download.bin" when that is empty, "." or "..".
// A remote name therefore never climbs out of, or points above, the directory it is saved in.
std::string safeFileName(const std::string& name);

// Name from a Content-Disposition value: filename*=UTF-8''… first, then filename=…, else "download.bin".
std::string parseContentDispositionName(const std::string& contentDisposition);

// Name from the last segment of a URL's path (query and fragment ignored), or "index.html" when empty.
std::string nameFromURLPath(const std::string& url);

}  // namespace qvn
