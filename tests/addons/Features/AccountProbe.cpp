// The account side of a real program run, for the end-to-end test: it resolves the stored login the
// way qvn does and makes one signed request, or shows what another device identifier can read.
//   account_probe signed          -> "reply=<json>" and "serverKey=<key>" after a signed GET of upload
//   account_probe elsewhere ID    -> "serial=<serial or none>" as seen with device identifier ID
//   account_probe authorize N     -> "authorized=<1 or 0>" for each of N silent authorizations in turn
#include <iostream>
#include <string>

#include "addons/Features/FeatureManager.hpp"
#include "bases/kernel/SettingsGetter.hpp"

int main(int argc, char** argv) {
  using namespace qvn;
  if (argc < 2) return 2;
  const std::string what = argv[1];
  kernel::SettingsGetter::construct();
  addons::features::FeatureSetup setup = addons::features::defaultFeatureSetup();
  if (what == "elsewhere" && argc > 2) setup.deviceId = argv[2];
  addons::features::FeatureManager manager(setup);
  try {
    if (what == "elsewhere") {
      std::cout << "serial=" << manager.user().serialNumber().value_or("none") << std::endl;
      return 0;
    }
    if (what == "authorize" && argc > 2) {
      const auto email = manager.user().email();  // resolves the stored login and its manager
      if (!manager.authManager()) return 1;
      for (int i = std::stoi(argv[2]); i > 0; --i)
        std::cout << "authorized=" << manager.authManager()->authorize(email) << std::endl;
      return 0;
    }
    auto client = manager.getDeviceAPIHandler();
    const nlohmann::json reply = client->get("upload", {{"fileName", "probe.txt"}, {"fileSize", 1}});
    std::cout << "reply=" << reply.dump() << std::endl;
    std::cout << "serverKey=" << manager.authManager()->serverPublicKey().value_or("") << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error=" << e.what() << std::endl;
    return 1;
  }
}
