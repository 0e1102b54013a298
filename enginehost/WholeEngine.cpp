#include "enginehost/WholeEngine.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "backup/cd/ArcCdFile.h"
#include "backup/driver/ArcZynkCacheFile.h"
#include "backup/partition/ArchiveReaders.h"
#include "backup/partition/PartitionArchive.h"
#include "bootcode/BootCode.h"
#include "common/ProgramFolder.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineStart.h"
#include "engine/core/Settings.h"
#include "enginehost/ImageDevices.h"
#include "enginehost/PartitionBlocks.h"
#include "enginehost/SharedVolumes.h"
#include "vavezu/fsengines/FsCore.h"
#include "winboot/BootFixers.h"
#include "winboot/BootMan.h"
#include "zynkhost/DriverServices.h"

namespace {
bool g_registered = false;

// The digests of the installation's boot-manager code files: lines of 64
// hex digits, two blanks and a name. Only these files may ever be written
// to a disk; a line of another form trusts nothing.
std::vector<std::string> InstalledDigests(const std::string& file) {
  std::vector<std::string> digests;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0) continue;
    const std::string digest = line.substr(0, 64);
    if (digest.find_first_not_of("0123456789abcdef") == std::string::npos) digests.push_back(digest);
  }
  return digests;
}

// The boot manager trusts the code files installed in the folder and keeps
// what its installations overwrote under the engine folder.
void ConfigureBootMan(const std::string& folder) {
  BootManSettings settings = GetBootManSettings();
  settings.trustedDigests = folder.empty() ? std::vector<std::string>{}
                                           : InstalledDigests(folder + "/" + bootcode::kBootManFolder + "/" +
                                                              bootcode::kBootManDigests);
  settings.undoFolder.clear();
  if (!EngineFolder().empty()) {
    const std::string undo = EngineFolder() + "bootman";
    if (::mkdir(undo.c_str(), 0700) == 0 || errno == EEXIST) settings.undoFolder = undo;
  }
  SetBootManSettings(settings);
}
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
  enginehost::RegisterImageDevices();
  enginehost::RegisterSharedVolumes();
  RegisterBootConfigFixers();
  RegisterBootManActions();
  // Scripts may be written into a partition's volume through the driver.
  EngineServices services = GetEngineServices();
  services.createObjectFile = CreateObjectArcFile;
  SetEngineServices(&services);
  g_registered = true;
}

EngineError StartWholeEngine(std::uint32_t flags) { return StartWholeEngine(flags, RunningProgramFolder()); }

EngineError StartWholeEngine(std::uint32_t flags, const std::string& installFolder) {
  RegisterWholeEngine();
  ConfigureBootMan(installFolder);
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
