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

qvn::E2EEContext context() {
  qvn::E2EEContext c;
  c.contentKey = qvn::Bytes(32, 0x33);
  c.nonceBase = qvn::Bytes(12, 0x44);
  c.filename = "stream.bin";
  c.filesize = 1 << 20;
  c.chunkSize = 64;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qvn::E2EEContext ctx = context();
  // Raw bytes straight into the decryptor.
  try {
    qvn::WebRTCStreamDecryptor raw(ctx);
    raw.processChunk(qvn::ByteView(data, size));
    raw.flush();
  } catch (const qvn::E2EEFrameError&) {
  } catch (const qvn::InvalidTag&) {
  } catch (const qvn::E2EEEncodingError&) {
  }

  // A genuine stream: the first half of the input is the plaintext, the rest the cut lengths.
  std::size_t half = size / 2;
  qvn::E2EEFramer framer(ctx.contentKey, ctx.nonceBase, ctx.chunkSize, ctx.filename, ctx.filesize);
  qvn::Bytes stream;
  qvn::Bytes plain(data, data + half);
  std::uint64_t index = 0;
  for (std::size_t off = 0; off < half; off += ctx.chunkSize, ++index) {
    std::size_t n = std::min<std::size_t>(ctx.chunkSize, half - off);
    qvn::Bytes frame = framer.packFrame(index, qvn::ByteView(data + off, n));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  qvn::WebRTCStreamDecryptor decryptor(ctx);
  qvn::Bytes out;
  std::size_t pos = 0;
  for (std::size_t k = half; pos < stream.size(); ++k) {
    std::size_t cut = k < size ? data[k] % 97 : stream.size() - pos;
    cut = std::min(cut, stream.size() - pos);
    qvn::Bytes piece = decryptor.processChunk(qvn::ByteView(stream.data() + pos, cut));
    out.insert(out.end(), piece.begin(), piece.end());
    pos += cut;
  }
  qvn::Bytes rest = decryptor.flush();
  out.insert(out.end(), rest.begin(), rest.end());
  if (out != plain) __builtin_trap();
  return 0;
}
