#pragma once
// Opens what a device's encryptWithPublicKey sealed to the server key: the ephemeral key's DER
// SubjectPublicKeyInfo, a 12-byte nonce, then AES-256-GCM ciphertext and tag, keyed by HKDF-SHA256
// over the ECDH secret with the ECIES info label.
#include <string>
#include <string_view>

namespace qvn::service {

// The plaintext; raises crypto::CryptoError when the blob was not sealed to this key.
std::string eciesDecrypt(std::string_view blobBase64, std::string_view privateKeyBase64);

}  // namespace qvn::service
