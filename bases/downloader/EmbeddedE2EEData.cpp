/*
 * Extracts the encryption data embedded in an upload-mode page and turns it into JSON. One
 * function finds the quoted payload text; another takes it through Base64, zlib and a bounded JSON
 * parse. Damage in the zlib layer raises a different error type from damage in the other two, so a
 * caller can tell them apart. The compressor is the inverse of the inflate step.
 */
#include "bases/downloader/EmbeddedE2EEData.hpp"

#include <regex>

#include <zlib.h>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoError.hpp"
#include "bases/util/BoundedJson.hpp"

namespace qvn::downloader {

namespace {

// Embedded data lists one tag per upload chunk; far below this even for very large items.
constexpr std::size_t MAX_EMBEDDED_JSON = 64u << 20;

// The flag is set only after a successful init, so a throw at any later point still frees zlib's
// state and a failed init is never followed by inflateEnd.
struct InflateStream {
  z_stream stream{};
  bool ready = false;
  ~InflateStream() {
    if (ready) inflateEnd(&stream);
  }
};

struct DeflateStream {
  z_stream stream{};
  bool ready = false;
  ~DeflateStream() {
    if (ready) deflateEnd(&stream);
  }
};

}  // namespace

std::optional<std::string> findEmbeddedE2EEPayload(const std::string& page) {
  // The backreference requires the closing quote to match the opening one; group 2 is the payload
  // without its quotes.
  static const std::regex assignment(R"re(EMBEDDED_E2EE_DATA\s*=\s*(["'])([A-Za-z0-9+/=]+)\1)re");
  std::smatch match;
  if (!std::regex_search(page, match, assignment)) return std::nullopt;
  return match[2].str();
}

std::string zlibInflate(const std::string& compressed, std::size_t maxOutput) {
  InflateStream z;
  if (inflateInit(&z.stream) != Z_OK) throw EmbeddedDataInflateError("Error -2 while decompressing data");
  z.ready = true;
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[65536];
  for (;;) {
    z.stream.next_out = reinterpret_cast<Bytef*>(buffer);
    z.stream.avail_out = sizeof buffer;
    const int rc = inflate(&z.stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.stream.avail_out);
    // Tested after every piece, so a small input that expands hugely overshoots the ceiling by at
    // most one 65536-byte buffer.
    if (out.size() > maxOutput) throw EmbeddedDataInflateError("Embedded data too large after decompression");
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK) {
      const std::string detail = z.stream.msg ? z.stream.msg : "invalid stream";
      throw EmbeddedDataInflateError("Error " + std::to_string(rc) + " while decompressing data: " + detail);
    }
    // The input is used up and the buffer was not filled, yet no end marker came. A full buffer
    // may still have output pending, so that case loops again.
    if (z.stream.avail_in == 0 && z.stream.avail_out != 0) {
      throw EmbeddedDataInflateError("Error -5 while decompressing data: incomplete or truncated stream");
    }
  }
}

std::string zlibDeflate(const std::string& data) {
  DeflateStream z;
  if (deflateInit(&z.stream, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
  z.ready = true;
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.stream.next_out = reinterpret_cast<Bytef*>(buffer);
    z.stream.avail_out = sizeof buffer;
    // All input is offered at once with Z_FINISH; a full buffer returns Z_OK and the loop
    // continues with an emptied one.
    rc = deflate(&z.stream, Z_FINISH);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buffer, sizeof buffer - z.stream.avail_out);
  }
  return out;
}

nlohmann::json decodeEmbeddedE2EEPayload(const std::string& payload) {
  std::string compressed;
  try {
    const crypto::Bytes raw = crypto::base64Decode(payload);
    compressed.assign(raw.begin(), raw.end());
  } catch (const crypto::CryptoError& error) {
    throw EmbeddedDataFormatError(error.what());
  }
  // Called outside both try blocks so that inflate errors keep their own type.
  const std::string text = zlibInflate(compressed, MAX_EMBEDDED_JSON);
  try {
    return util::parseBoundedJson(text);
  } catch (const util::InvalidJson& error) {
    throw EmbeddedDataFormatError(error.what());
  }
}

}  // namespace qvn::downloader
