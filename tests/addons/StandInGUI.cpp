// A stand-in GUI addon: its front end ends with status 42 when it was handed a share flow.
#include "app/AddonRecord.hpp"

namespace qvn {
namespace {

AddonRecord standInGUI() {
  AddonRecord record("GUI");
  record.runGUIMain = [](std::function<int(kernel::ParsedArguments&)> shareFlow) { return shareFlow ? 42 : 3; };
  return record;
}

}  // namespace
}  // namespace qvn

QVN_REGISTER_ADDON(qvn::standInGUI)
