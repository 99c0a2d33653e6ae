/*
 * Converts between bytes and Base64 text by packing 24 bits at a time into one integer. Encoding
 * turns three bytes into four characters through ALPHABET; decoding looks each character up in
 * REVERSE, the inverse table built at compile time. The decoder accepts just the form the encoder
 * writes and throws CryptoError otherwise, so an accepted text encodes back to itself.
 */
#include "bases/crypto/Base64.hpp"

#include <array>

#include "bases/crypto/CryptoError.hpp"

namespace qvn::crypto {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeReverse() {
  std::array<int, 256> table{};
  // -1 marks characters outside the alphabet; 0 cannot, since it is the value of 'A'.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
  return table;
}

constexpr std::array<int, 256> REVERSE = makeReverse();

}  // namespace

std::string base64Encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" packs to 0x4D616E, which splits into 19, 22, 5 and 46, hence "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One left-over byte fills two characters, the second padded with zero bits: 0x4D gives 19 and
  // 16, hence "TQ==".
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Bytes base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) throw CryptoError("Invalid Base64: length is not a multiple of 4");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int d;
      // Padding counts only in the last positions of the last group; an '=' elsewhere goes to the
      // table and is rejected there.
      if (c == '=' && last && j >= 4 - padding) {
        d = 0;
      } else {
        d = REVERSE[static_cast<unsigned char>(c)];
        if (d < 0) throw CryptoError("Invalid Base64: unexpected character");
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Each cast keeps the low 8 bits. "TQ==" gives v = 0x4D0000 and one byte, 0x4D; "TR==" gives
    // 0x4D1000 and fails the check below.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (!last || padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (!last || padding < 1) out.push_back(static_cast<std::uint8_t>(v));
    // Bits under the padding must be zero, so every text has exactly one decoding.
    if (last && ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)))
      throw CryptoError("Invalid Base64: non-zero padding bits");
  }
  return out;
}

}  // namespace qvn::crypto
