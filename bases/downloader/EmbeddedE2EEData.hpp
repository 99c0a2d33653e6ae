#pragma once
// The encryption data an upload-mode page carries: EMBEDDED_E2EE_DATA = "<Base64 of zlib of JSON>".
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qvn::downloader {

// The embedded text is not Base64, not UTF-8 or not JSON: the page is treated as carrying no data.
class EmbeddedDataFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Base64 payload decodes but its zlib stream does not inflate: the download ends with this error.
class EmbeddedDataInflateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The quoted Base64 text of the first EMBEDDED_E2EE_DATA assignment in the page, if any.
std::optional<std::string> findEmbeddedE2EEPayload(const std::string& page);

// Base64 → zlib inflate → UTF-8 → JSON. Raises the two errors above.
nlohmann::json decodeEmbeddedE2EEPayload(const std::string& payload);

// zlib (RFC 1950) inflation with a ceiling on the output size; raises EmbeddedDataInflateError.
std::string zlibInflate(const std::string& compressed, std::size_t maxOutput);

// zlib (RFC 1950) compression (tests and stand-in pages).
std::string zlibDeflate(const std::string& data);

}  // namespace qvn::downloader
