#include "app/Components.hpp"

namespace qvn {

std::unique_ptr<ShareTunnel> makeShareTunnel(std::uint64_t) {
  throw ComponentUnavailable("Tunnel support is not available in this build");
}

}  // namespace qvn
