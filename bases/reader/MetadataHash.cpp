/*
 * Converts modification times and condenses file metadata into a SHA-256 hex string. Callers add
 * their fields in a fixed order and call hexDigest once, last, because it finalises the context.
 * No lengths or separators are added between fields.
 */
#include "bases/reader/MetadataHash.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace qvn::reader {

// A double cannot hold full nanoseconds at this scale: near 1.7 billion seconds, neighbouring
// values are about 0.24 microseconds apart.
double mtimeSeconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// The cast drops any fraction, towards zero; 1.5 gives 1500000000.
std::int64_t mtimeNanos(double seconds) { return static_cast<std::int64_t>(seconds * 1000000000.0); }

struct MetadataHasher::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

MetadataHasher::MetadataHasher() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

MetadataHasher::~MetadataHasher() = default;

void MetadataHasher::addBytes(std::string_view bytes) {
  EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size());
}

// Writes the lowest byte first on any machine, so hashes agree across platforms: 258 becomes 02 01
// and six zero bytes.
void MetadataHasher::addU64(std::uint64_t value) {
  unsigned char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(value >> (8 * i));
  EVP_DigestUpdate(context_->md.get(), le, sizeof le);
}

// Negative values keep their two's complement bits, so -1 is hashed as eight FF bytes.
void MetadataHasher::addI64(std::int64_t value) { addU64(static_cast<std::uint64_t>(value)); }

// Gives 64 lowercase characters, two for each of the 32 digest bytes.
std::string MetadataHasher::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md.get(), digest, &length);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace qvn::reader
