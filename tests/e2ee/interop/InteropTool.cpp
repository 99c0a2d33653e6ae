// Peer of interop.py: prints its RSA public key, reads one JSON request of values made by an
// independent implementation, checks them with our code and answers with values of our own.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/crypto/CryptoLabels.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/e2ee/E2EEManager.hpp"
#include "bases/e2ee/E2EEUnframer.hpp"
#include "bases/e2ee/StreamDecryptor.hpp"
#include "bases/e2ee/UploadStreamEncryptor.hpp"

using json = nlohmann::ordered_json;
using namespace qvn;

namespace {

crypto::Bytes unb64(const json& value) { return crypto::base64Decode(value.get<std::string>()); }
std::string b64(crypto::ByteView bytes) { return crypto::base64Encode(bytes); }

// Lower-case hex, high half of each byte first: 0xAB becomes "ab".
std::string hex(const crypto::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reproducible test data, truncated to bytes. With seed 3 it starts 3, 134, 9. The i >> 7 term
// keeps it from repeating every 256 bytes: position 256 gives 3 ^ 2 = 1 instead of 3 again, so
// swapped or shifted blocks show up.
crypto::Bytes pattern(std::size_t n, unsigned seed) {
  crypto::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 7));
  return out;
}

// Runs each value the peer made through our code and reports the results without judging them;
// comparing with the expected values is left to the peer. The request must contain every member
// read here. A call that throws, for instance on a frame that does not authenticate, ends the run
// with no reply at all.
json checkTheirs(const json& in, const crypto::CryptoInterface& crypto, const crypto::RSAKeyPair& ours) {
  json out;
  const std::string message = in["message"];
  out["signatureValid"] =
      crypto.verifySignature(message, in["signature"].get<std::string>(), in["ecPublicKey"].get<std::string>());
  // The same signature over a changed message. Reported beside the real check so that a verifier
  // that accepts everything is noticed.
  out["otherMessageValid"] =
      crypto.verifySignature(message + "!", in["signature"].get<std::string>(), in["ecPublicKey"].get<std::string>());
  out["derivedPublicKey"] = crypto.derivePublicKeyFromPrivate(in["ecPrivateKey"].get<std::string>());
  const json& voucher = in["voucher"];
  out["voucherValid"] =
      crypto.verifyVoucher(voucher["token"].get<std::string>(), voucher["serverKey"].get<std::string>(),
                           voucher["voucher"].get<std::string>(), voucher["endorsementKey"].get<std::string>());
  // The peer wrapped this secret for the public key printed in the hello line, so only the private
  // key of this same run can open it.
  out["unwrappedSecret"] = b64(crypto.decryptRSAOAEP(ours.privateKey, unb64(in["wrappedSecret"])));
  // Note the argument order of deriveKey: input key, length, info, then salt.
  const json& hkdf = in["hkdf"];
  out["hkdf"] = b64(crypto.deriveKey(unb64(hkdf["ikm"]), hkdf["length"].get<std::size_t>(), unb64(hkdf["info"]),
                                     unb64(hkdf["salt"])));
  const json& gcm = in["gcm"];
  out["gcmPlaintext"] = b64(
      crypto.decryptAESGCM(unb64(gcm["key"]), unb64(gcm["nonce"]), unb64(gcm["ciphertextWithTag"]), unb64(gcm["aad"])));
  const json& frames = in["frames"];
  e2ee::E2EEUnframer unframer(unb64(frames["key"]), unb64(frames["nonceBase"]), frames["filename"].get<std::string>(),
                              frames["filesize"].get<std::uint64_t>());
  // Each frame carries its own index, which is reported along with the plaintext so the peer can
  // check both.
  for (const auto& frame : frames["frames"]) {
    e2ee::UnpackedFrame opened = unframer.unpackFrame(unb64(frame));
    out["frames"].push_back(json{{"index", opened.index}, {"plaintext", b64(opened.plaintext)}});
  }
  const json& http = in["httpBlocks"];
  e2ee::StreamDecryptor decryptor(unb64(http["key"]), unb64(http["nonceBase"]), http["filename"].get<std::string>(),
                                  http["filesize"].get<std::uint64_t>());
  // HTTP blocks have no header, so index and tag come as separate members beside the ciphertext.
  for (const auto& block : http["blocks"])
    out["httpPlaintexts"].push_back(b64(
        decryptor.decryptChunk(block["index"].get<std::uint64_t>(), unb64(block["ciphertext"]), unb64(block["tag"]))));
  const json& c = in["commitment"];
  out["commitmentValid"] = e2ee::CryptoHelper::verifyCommitment(
      unb64(c["key"]), unb64(c["commitment"]), c["chunkSize"].get<std::uint64_t>(), c["filesize"].get<std::uint64_t>(),
      c["filename"].get<std::string>(), crypto);
  // Key and ciphertext are handed over as the text received, with no decoding here, unlike the GCM
  // values above.
  out["cbcPlaintext"] =
      crypto.decryptData(in["cbc"]["ciphertext"].get<std::string>(), in["cbc"]["key"].get<std::string>());
  crypto::Bytes data = unb64(in["blake2b"]["data"]);
  // The same data at two output lengths, 16 and 64 bytes; the length is a parameter of BLAKE2b, so
  // the short digest is not a prefix of the long one.
  out["blake2b16"] = hex(crypto.blake2b(data, 16));
  out["blake2b64"] = hex(crypto.blake2b(data, 64));
  out["sha256"] = hex(crypto.sha256(data));
  out["hmac"] = hex(crypto.hmacSHA256("interop key", data));
  return out;
}

// Builds values with our code for the peer to check. Private keys, content keys and plaintexts are
// included on purpose, so that the other side can decrypt and compare; they are fresh test values
// with no use beyond the run.
json makeOurs(const json& in, const crypto::CryptoInterface& crypto) {
  json out;
  const std::string message = in["message"];
  crypto::ECKeyPair pair = crypto.generateKeyPair();
  out["ecPublicKey"] = pair.publicKey;
  out["ecPrivateKey"] = pair.privateKey;
  out["signature"] = crypto.signMessage(message, pair.privateKey);
  // Signing with the peer's private key as well shows that a key in its encoding is usable here,
  // not only one we generated.
  out["signatureWithTheirKey"] = crypto.signMessage(message, in["ecPrivateKey"].get<std::string>());
  crypto::Bytes eciesPlain = pattern(77, 3);
  out["ecies"] = {{"plaintext", b64(eciesPlain)},
                  {"output", crypto.encryptWithPublicKey(eciesPlain, in["ecPublicKey"].get<std::string>())}};
  // One Base64 key string is used for encryption and reported unchanged, so both sides start from
  // identical text.
  std::string cbcKey = b64(crypto.randomBytes(32));
  out["cbc"] = {{"key", cbcKey},
                {"plaintext", "caf\xc3\xa9 interop"},
                {"ciphertext", crypto.encryptData("caf\xc3\xa9 interop", cbcKey)}};

  // A live share: key exchange for their RSA key, data-channel frames and HTTP blocks with tags.
  const std::string name = "d\xc3\xa9mo file.bin";
  const std::size_t chunk = 1000;
  crypto::Bytes item = pattern(2500, 11);
  e2ee::E2EEManager manager(chunk);
  json share;
  share["filename"] = name;
  share["filesize"] = item.size();
  share["plaintext"] = b64(item);
  // The peer's RSA key goes in here, so the init answer is what lets it recover the keys for the
  // frames and blocks below.
  share["init"] = manager.handleInit(in["rsaPublicKeyPem"].get<std::string>(), name, item.size());
  auto webrtc = manager.createWebRTCEncryptor(name, item.size());
  auto http = manager.createEncryptor(name, item.size());
  // 2500 bytes give blocks of 1000, 1000 and 500. Each block goes through both encryptors, so
  // entry i of frames and entry i of httpBlocks hold the same plaintext.
  for (std::size_t off = 0; off < item.size(); off += chunk) {
    crypto::ByteView block(item.data() + off, std::min(chunk, item.size() - off));
    share["frames"].push_back(b64(webrtc->processChunk(block)));
    share["httpBlocks"].push_back(b64(http->encryptChunk(block)));
  }
  // Must follow the loop: a block's tag exists only once that block has been encrypted.
  share["tags"] = manager.tagsResponse(0, 100)["tags"];
  out["share"] = share;

  // An encrypted upload: chunks in worker order, commit data and the key the user would see.
  auto keys = std::pair{crypto.randomBytes(32), crypto.randomBytes(12)};
  e2ee::UploadStreamEncryptor upload(keys.first, keys.second, name, item.size(), chunk);
  // One slot per chunk, since 2500 bytes at 1000 each need three. Results are stored by index, so
  // the array is in file order whatever order the loop uses.
  json uploadChunks = json::array({nullptr, nullptr, nullptr});
  // The short chunk, index 2 with 500 bytes from offset 2000, comes first. The explicit index
  // keeps it tied to its own place in the file.
  for (std::uint64_t index : {2u, 0u, 1u}) {
    crypto::ByteView block(item.data() + index * chunk, std::min<std::size_t>(chunk, item.size() - index * chunk));
    uploadChunks[index] = b64(upload.encryptChunk(block, index));
  }
  // commitData is taken only now, when the tags of all three chunks have been gathered.
  out["upload"] = {{"key", upload.getContentKeyBase64()}, {"chunks", uploadChunks}, {"e2ee", upload.commitData()}};
  return out;
}

}  // namespace

// Speaks a line protocol: one JSON line out, one in, one out. Exit code 0 means a reply was
// written, 1 that something threw, and 2 that input ended before a request came. Errors go to
// stderr, so stdout carries nothing but JSON.
int main() {
  try {
    crypto::CryptoInterface crypto;
    crypto::RSAKeyPair ours = crypto.generateRSAKeyPair(2048);
    json hello;
    hello["rsaPublicKeyPem"] = crypto.serializeRSAPublicKey(ours.publicKey);
    hello["labels"] = {{"COMMITMENT_SALT", crypto::labels::COMMITMENT_SALT},
                       {"COMMITMENT_INFO", crypto::labels::COMMITMENT_INFO},
                       {"COMMITMENT_HEADER", crypto::labels::COMMITMENT_HEADER},
                       {"ECIES_INFO", crypto::labels::ECIES_INFO},
                       {"CREDENTIAL_STORE_INFO", crypto::labels::CREDENTIAL_STORE_INFO}};
    // dump without indentation escapes line breaks inside strings, so even the PEM key stays on
    // one line. endl flushes, which matters because the peer may wait for this line while we wait
    // for its request.
    std::cout << hello.dump() << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) return 2;
    json in = json::parse(line);
    json reply = {{"checked", checkTheirs(in, crypto, ours)}, {"ours", makeOurs(in, crypto)}};
    std::cout << reply.dump() << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "interop tool failed: " << error.what() << std::endl;
    return 1;
  }
}
