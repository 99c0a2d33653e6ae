#pragma once
// An addon of the program as it registers itself: the kernel's record plus the slots whose types belong
// to the program's layers, all in one record, registered once per addon by QVN_REGISTER_ADDON.
#include <memory>
#include <string>

#include "app/Components.hpp"
#include "app/Entry.hpp"
#include "app/api/APIHandler.hpp"
#include "app/upload/UploadStrategy.hpp"
#include "bases/kernel/Addon.hpp"

namespace qvn {

// Every slot may be empty; the core reads each slot from the addon that owns it: createFeatureManager
// from "Features", createAPIHandler from "API", createUploadStrategy from "Upload", tunnelRunnerProvider
// from "Tunnels", runGUIMain from "GUI".
struct AddonRecord : kernel::AddonModule {
  using kernel::AddonModule::AddonModule;

  APIHandlerFactory createAPIHandler;          // the service-API clients
  UploadStrategyFactory createUploadStrategy;  // the upload strategies
  TunnelRunnerProvider tunnelRunnerProvider;   // external tunnels on top of the runner chain
  GUIMain runGUIMain;                          // the desktop front end
};

// Registers the record as the addon of its name.
void registerAddon(AddonRecord record);

// The record of a loaded addon; null (with the manager's warning) when it is not loaded, and null when
// it was registered as a bare kernel module.
std::shared_ptr<const AddonRecord> loadedAddonRecord(const std::string& name);

namespace detail {
// Runs at static initialisation; the value only anchors the call.
inline bool registerAtStartup(AddonRecord (*makeRecord)()) {
  registerAddon(makeRecord());
  return true;
}
}  // namespace detail

}  // namespace qvn

// In one source file of an addon, at namespace scope: QVN_REGISTER_ADDON(makeRecord) with
// `AddonRecord makeRecord()` building the record. The addon's objects are linked whole into the program
// (qvn_addon), so this registrar always runs.
#define QVN_REGISTER_ADDON(makeRecord)                                                     \
  namespace {                                                                              \
  [[maybe_unused]] const bool qvnAddonRegistered =                                         \
      ::qvn::detail::registerAtStartup(static_cast<::qvn::AddonRecord (*)()>(makeRecord)); \
  }
