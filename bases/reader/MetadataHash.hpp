#pragma once
// SHA-256 fingerprints of names, sizes and modification times, as stored by the upload resume state.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qvn::reader {

// Modification time in seconds as a double, the way every comparison of times sees it.
double mtimeSeconds(const struct stat& st);

// Seconds (double) times 1e9, truncated toward zero.
std::int64_t mtimeNanos(double seconds);

class MetadataHasher {
 public:
  MetadataHasher();
  ~MetadataHasher();
  MetadataHasher(const MetadataHasher&) = delete;
  MetadataHasher& operator=(const MetadataHasher&) = delete;

  void addBytes(std::string_view bytes);
  void addU64(std::uint64_t value);  // 8 bytes, little-endian
  void addI64(std::int64_t value);   // 8 bytes, little-endian, two's complement
  // 64 lowercase hexadecimal digits; the hasher is spent afterwards.
  std::string hexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace qvn::reader
