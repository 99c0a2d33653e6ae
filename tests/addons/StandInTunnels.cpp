// A stand-in Tunnels addon: given a parent class, its runner class makes no runner at all, which no
// real class does.
#include "app/AddonRecord.hpp"
#include "bases/tunnel/TunnelRunner.hpp"

namespace qvn {
namespace {

AddonRecord standInTunnels() {
  AddonRecord record("Tunnels");
  record.tunnelRunnerProvider = [](TunnelRunnerClass parent) -> TunnelRunnerClass {
    if (!parent) return {};
    return [](std::uint64_t) { return std::unique_ptr<TunnelRunner>(); };
  };
  return record;
}

}  // namespace
}  // namespace qvn

QVN_REGISTER_ADDON(qvn::standInTunnels)
