#include "enginehost/WholeEngine.h"

#include "backup/cd/ArcCdFile.h"
#include "backup/partition/ArchiveReaders.h"
#include "backup/partition/PartitionArchive.h"
#include "engine/core/EngineStart.h"
#include "enginehost/PartitionBlocks.h"
#include "vavezu/fsengines/FsCore.h"
#include "winboot/BootFixers.h"
#include "winboot/BootMan.h"
#include "zynkhost/DriverServices.h"

namespace {
bool g_registered = false;
}  // namespace

void RegisterWholeEngine() {
  if (g_registered) return;
  // The driver's tables go in after the core's: some of them fill slots of
  // the core's own tables.
  RegisterFsCore();
  RegisterDriverServices();
  cdarc::RegisterCdArchive();
  cdarc::RegisterCdLibraryStart();
  backup::RegisterPartitionArchiveActions();
  RegisterBootConfigFixers();
  RegisterBootManActions();
  g_registered = true;
}

EngineError StartWholeEngine(std::uint32_t flags) {
  RegisterWholeEngine();
  const EngineError e = InitEngine(flags);
  // A restore a power loss cut short left its partition without a volume:
  // the start says so, whatever else it found.
  if (e == 0) backup::ReportUnfinishedRestores();
  return e;
}

// The block device of an archive reader's handle (openArchiveReader) or of
// a partition device's handle (openBlock), or null: for the file-system
// driver of the desktop programs. The handle is looked up on every use, so
// a device released meanwhile is never reached.
extern "C" __attribute__((visibility("default"))) void* ResolveEngineBlock(std::uint32_t handle) {
  if (ZYNK::CRWBlock* reader = backup::ArchiveReaderBlock(handle)) return reader;
  return enginehost::PartitionBlockOf(handle);
}
