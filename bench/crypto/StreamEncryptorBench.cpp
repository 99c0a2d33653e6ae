// Encrypts 1 GiB in 256 KiB blocks with StreamEncryptor (tags saved, as the sharing server does)
// and prints the throughput in the units of `openssl speed` (1000 bytes per second).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/e2ee/StreamEncryptor.hpp"

int main(int argc, char** argv) {
  constexpr std::size_t BLOCK = 256 * 1024;
  const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : std::size_t{1} << 30;
  const std::size_t blocks = total / BLOCK;

  qvn::crypto::CryptoInterface crypto;
  qvn::crypto::Bytes key = crypto.randomBytes(32);
  qvn::crypto::Bytes nonceBase = crypto.randomBytes(12);
  qvn::crypto::Bytes plaintext = crypto.randomBytes(BLOCK);
  auto store = std::make_shared<qvn::e2ee::EncryptionMetaStorage>();
  qvn::e2ee::StreamEncryptor encryptor(key, nonceBase, "bench.bin", total, store);
  qvn::crypto::Bytes ciphertext;

  encryptor.encryptChunkInto(plaintext, ciphertext);  // warm-up: first touch of the output buffer
  qvn::e2ee::StreamEncryptor timed(key, nonceBase, "bench.bin", total, store);
  auto start = std::chrono::steady_clock::now();
  std::uint8_t sink = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    timed.encryptChunkInto(plaintext, ciphertext);
    sink ^= ciphertext[i % BLOCK];
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double kbPerSecond = static_cast<double>(blocks * BLOCK) / seconds / 1000.0;
  std::printf("StreamEncryptor: %zu blocks of %zu bytes in %.3f s = %.2fk bytes/s (%.0f MB/s) [%u]\n", blocks, BLOCK,
              seconds, kbPerSecond, kbPerSecond / 1000.0, sink);
  std::printf("ours_kbps=%.2f\n", kbPerSecond);
  return 0;
}
