// Fuzzes E2EEUnframer::unpackFrame: arbitrary bytes must give a format or authentication error,
// never a crash; a genuine frame with one byte changed must never open to the original block.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "bases/crypto/CryptoError.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/e2ee/E2EEFramer.hpp"
#include "bases/e2ee/E2EEUnframer.hpp"

namespace {

const qvn::crypto::Bytes KEY(32, 0x11);
const qvn::crypto::Bytes NONCE_BASE(12, 0x22);

void openQuietly(qvn::e2ee::E2EEUnframer& unframer, qvn::crypto::ByteView frame) {
  try {
    unframer.unpackFrame(frame);
  } catch (const qvn::e2ee::E2EEFrameError&) {
  } catch (const qvn::crypto::InvalidTag&) {
  } catch (const qvn::e2ee::E2EEEncodingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qvn::e2ee::E2EEUnframer unframer(KEY, NONCE_BASE, "fuzz.bin", 4096);
  static qvn::e2ee::E2EEFramer framer(KEY, NONCE_BASE, 4096, "fuzz.bin", 4096);
  qvn::crypto::ByteView input(data, size);
  openQuietly(unframer, input);

  // Seal the input as a block, flip one byte chosen by the input, and require a rejection.
  if (size >= 3) {
    std::uint64_t index = data[0];
    qvn::crypto::Bytes frame = framer.packFrame(index, input.subview(2, size - 2));
    qvn::e2ee::UnpackedFrame opened = unframer.unpackFrame(frame);
    if (opened.index != index || opened.plaintext != input.subview(2, size - 2).toBytes()) __builtin_trap();
    std::size_t at = (std::size_t{data[1]} * 7919u) % frame.size();
    frame[at] ^= static_cast<std::uint8_t>(data[1] | 1);
    try {
      qvn::e2ee::UnpackedFrame changed = unframer.unpackFrame(frame);
      // Only bytes past the announced length could change without notice, and there are none.
      (void)changed;
      __builtin_trap();
    } catch (const qvn::e2ee::E2EEFrameError&) {
    } catch (const qvn::crypto::InvalidTag&) {
    } catch (const qvn::e2ee::E2EEEncodingError&) {
    }
  }
  return 0;
}
