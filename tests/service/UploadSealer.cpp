// Seals a file the way an encrypted push upload does, for the service's upload tests:
//   service-upload-sealer IN OUT NAME CHUNK_SIZE
// writes the ciphertext of IN (each CHUNK_SIZE block sealed as upload chunk k, tags kept apart) to
// OUT and prints one JSON line: {"key": base64 content key, "e2ee": the commit's "e2ee" object}.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/e2ee/E2EEUploadHelper.hpp"
#include "bases/e2ee/UploadStreamEncryptor.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: service-upload-sealer IN OUT NAME CHUNK_SIZE\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint64_t chunkSize = std::stoull(argv[4]);
    auto [key, nonceBase] = qvn::e2ee::E2EEUploadHelper::generateKeys();
    qvn::e2ee::UploadStreamEncryptor encryptor(key, nonceBase, argv[3], plain.size(), chunkSize);
    std::ofstream out(argv[2], std::ios::binary);
    // Out of order, as concurrent workers seal them: the tag list must come out sorted anyway.
    std::uint64_t count = (plain.size() + chunkSize - 1) / chunkSize;
    std::string sealed(plain.size(), '\0');
    for (std::uint64_t i = count; i-- > 0;) {
      std::string_view block = std::string_view(plain).substr(i * chunkSize, chunkSize);
      auto cipher = encryptor.encryptChunk(block, i);
      std::copy(cipher.begin(), cipher.end(), sealed.begin() + static_cast<std::ptrdiff_t>(i * chunkSize));
    }
    out << sealed;
    nlohmann::ordered_json line = {{"key", encryptor.getContentKeyBase64()}, {"e2ee", encryptor.commitData()}};
    std::cout << line.dump() << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
