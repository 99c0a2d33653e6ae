// The device side of the service's wire, made with the same CryptoInterface the client uses, for the
// service's integration tests:
//   service-client-blob keypair                      -> private key line, public key line
//   service-client-blob encrypt PUBLIC_KEY TEXT      -> base64 ECIES blob sealed to PUBLIC_KEY
//   service-client-blob sign PRIVATE_KEY TEXT        -> base64 DER signature
//   service-client-blob voucher TOKEN KEY VOUCHER ENDORSEMENT -> "ok" when the voucher verifies
#include <iostream>
#include <string>

#include "bases/crypto/CryptoInterface.hpp"

int main(int argc, char** argv) {
  qvn::crypto::CryptoInterface crypto;
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "keypair" && argc == 2) {
      auto pair = crypto.generateKeyPair();
      std::cout << pair.privateKey << "\n" << pair.publicKey << "\n";
    } else if (command == "encrypt" && argc == 4) {
      std::cout << crypto.encryptWithPublicKey(std::string_view(argv[3]), argv[2]) << "\n";
    } else if (command == "sign" && argc == 4) {
      std::cout << crypto.signMessage(argv[3], argv[2]) << "\n";
    } else if (command == "voucher" && argc == 6) {
      std::cout << (crypto.verifyVoucher(argv[2], argv[3], argv[4], argv[5]) ? "ok" : "refused") << "\n";
    } else {
      std::cerr << "usage: service-client-blob keypair | encrypt KEY TEXT | sign KEY TEXT | voucher T K V E\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
