// A stand-in Tunnels addon: its layer names the tunnel "stand-in", which the built-in runner never does.
#include "app/AddonRecord.hpp"
#include "bases/tunnel/TunnelRunnerChain.hpp"

namespace qvn {
namespace {

class StandInLayer : public tunnel::TunnelRunnerLayer {
 public:
  std::string getTunnelType(const tunnel::TunnelRunner&, const tunnel::TunnelRunnerParent&) const override {
    return "stand-in";
  }
};

AddonRecord standInTunnels() {
  AddonRecord record("Tunnels");
  record.tunnelRunnerProvider = [](tunnel::TunnelRunnerChain parent) {
    return parent.with(std::make_shared<StandInLayer>());
  };
  return record;
}

}  // namespace
}  // namespace qvn

QVN_REGISTER_ADDON(qvn::standInTunnels)
