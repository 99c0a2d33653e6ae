// The tests' own look at the store, through the service's S3 client: s3-tool SETTINGS create-bucket
// BUCKET | head BUCKET KEY (prints the HTTP status, 200 or 404) | presign-put BUCKET KEY (prints a URL
// that takes one PUT of the whole object) | presign-get BUCKET KEY (one that reads it). SETTINGS is the
// gateway's s3.json.
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/service/s3/S3Client.hpp"

int main(int argc, char** argv) {
  using namespace qvn::service::s3;
  if (argc < 4) {
    std::cerr << "usage: s3-tool SETTINGS create-bucket BUCKET | head BUCKET KEY\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  auto j = nlohmann::json::parse(in);
  S3Client client({j["endpoint"], argv[3], j["region"], {j["accessKey"], j["secretKey"], ""}});
  std::string command = argv[2];
  try {
    if (command == "create-bucket") {
      client.createBucket();
      std::cout << "200\n";
    } else if ((command == "presign-put" || command == "presign-get") && argc == 5) {
      SigV4 signer(client.location().credentials, client.location().region, "s3");
      std::string host = client.location().endpoint.substr(client.location().endpoint.find("://") + 3);
      std::string path = "/" + std::string(argv[3]) + "/" + argv[4];
      SignRequest request{
          command == "presign-put" ? "PUT" : "GET", path, {}, {{"Host", host}}, std::string(UNSIGNED_PAYLOAD)};
      std::cout << client.location().endpoint << encodePath(path) << "?"
                << signer.presignQuery(request, std::time(nullptr), std::chrono::seconds(3600)) << "\n";
    } else if (command == "head" && argc == 5) {
      std::cout << (client.headObject(argv[4]) ? "200" : "404") << "\n";
    } else {
      std::cerr << "unknown command\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
