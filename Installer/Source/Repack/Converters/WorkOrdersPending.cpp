// Stands in for the work-order module while this branch is built without it: every build is refused,
// so a repack that needs a chain of jobs fails with a clear error instead of the installer not linking.
#include "Installer/Source/Repack/WorkOrders/WorkOrders.h"

namespace Kestrune::Installer {

namespace {

InstallerStatus NotBuiltYet(HTARCHIVE, std::uint32_t, InstallerJobController&, const RepackSource&,
                            const RepackDestination& destination, const RepackJobContext&) {
  return ErrorStatus("Work orders are not built into this installer; \"" + destination.outputName +
                     "\" cannot be installed. (WorkOrders)");
}

}  // namespace

#define KESTRUNE_PENDING_BUILDER(name)                                                                        \
  InstallerStatus name(HTARCHIVE archive, std::uint32_t flags, InstallerJobController& controller,            \
                       const RepackSource& source, const RepackDestination& destination,                      \
                       const RepackJobContext& context) {                                                     \
    return NotBuiltYet(archive, flags, controller, source, destination, context);                             \
  }
KESTRUNE_PENDING_BUILDER(BuildRawWorkOrder)
KESTRUNE_PENDING_BUILDER(BuildRawMigrationWorkOrder)
KESTRUNE_PENDING_BUILDER(BuildOggWorkOrder)
KESTRUNE_PENDING_BUILDER(BuildCopyPatchWorkOrder)
KESTRUNE_PENDING_BUILDER(BuildPatchWorkOrder)
KESTRUNE_PENDING_BUILDER(BuildVDACopyWorkOrder)
KESTRUNE_PENDING_BUILDER(BuildVDACopyMigrationWorkOrder)
#undef KESTRUNE_PENDING_BUILDER

ResolvedInput ResolveInput(std::string_view name, const std::uint8_t*, std::int32_t) {
  return ResolvedInput{std::string(name), nullptr};
}

}  // namespace Kestrune::Installer
