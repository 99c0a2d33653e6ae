// Fuzzes the data-channel decryptor's frame reassembly: a genuine stream of frames cut at
// input-chosen points must decrypt to the original blocks; raw input must only raise errors.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bases/crypto/CryptoError.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/e2ee/E2EEFramer.hpp"
#include "bases/e2ee/WebRTCStreamDecryptor.hpp"

namespace {

qvn::e2ee::E2EEContext context() {
  qvn::e2ee::E2EEContext c;
  c.contentKey = qvn::crypto::Bytes(32, 0x33);
  c.nonceBase = qvn::crypto::Bytes(12, 0x44);
  c.filename = "stream.bin";
  c.filesize = 1 << 20;
  c.chunkSize = 64;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qvn::e2ee::E2EEContext ctx = context();
  // Raw bytes straight into the decryptor.
  try {
    qvn::e2ee::WebRTCStreamDecryptor raw(ctx);
    raw.processChunk(qvn::crypto::ByteView(data, size));
    raw.flush();
  } catch (const qvn::e2ee::E2EEFrameError&) {
  } catch (const qvn::crypto::InvalidTag&) {
  } catch (const qvn::e2ee::E2EEEncodingError&) {
  }

  // A genuine stream: the first half of the input is the plaintext, the rest the cut lengths.
  std::size_t half = size / 2;
  qvn::e2ee::E2EEFramer framer(ctx.contentKey, ctx.nonceBase, ctx.chunkSize, ctx.filename, ctx.filesize);
  qvn::crypto::Bytes stream;
  qvn::crypto::Bytes plain(data, data + half);
  std::uint64_t index = 0;
  for (std::size_t off = 0; off < half; off += ctx.chunkSize, ++index) {
    std::size_t n = std::min<std::size_t>(ctx.chunkSize, half - off);
    qvn::crypto::Bytes frame = framer.packFrame(index, qvn::crypto::ByteView(data + off, n));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  qvn::e2ee::WebRTCStreamDecryptor decryptor(ctx);
  qvn::crypto::Bytes out;
  std::size_t pos = 0;
  for (std::size_t k = half; pos < stream.size(); ++k) {
    std::size_t cut = k < size ? data[k] % 97 : stream.size() - pos;
    cut = std::min(cut, stream.size() - pos);
    qvn::crypto::Bytes piece = decryptor.processChunk(qvn::crypto::ByteView(stream.data() + pos, cut));
    out.insert(out.end(), piece.begin(), piece.end());
    pos += cut;
  }
  qvn::crypto::Bytes rest = decryptor.flush();
  out.insert(out.end(), rest.begin(), rest.end());
  if (out != plain) __builtin_trap();
  return 0;
}
