#include "winboot/WinInstall.h"

#include <cstring>
#include <memory>
#include <string>

#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"
#include "winboot/WinReferences.h"
#include "winboot/WinVersion.h"
#include "winboot/WinVolume.h"

namespace {

// SYSTEM hives of real installations stay far below this.
constexpr std::uint32_t kMaxSystemHive = 256u << 20;

bool HiveIsServer(IWinVolume* volume, const std::string& folder) {
  std::vector<std::uint8_t> data;
  if (volume->ReadAll(SystemHivePath(folder), kMaxSystemHive, &data) != zerr::kSuccess) return false;
  CRegHiveMemFile file(std::move(data));
  CRegHive* hive = nullptr;
  if (RegHiveOpen(&file, &hive) != zerr::kSuccess) return false;
  const bool server = RegHiveIsServer(hive);
  // The copy is in memory: closing it writes nothing to the volume.
  (void)RegHiveClose(hive);
  return server;
}

}  // namespace

std::string SystemHivePath(const std::string& folder) { return "/" + folder + "/system32/config/system"; }

bool SamePartition(const WinInstallInfo& r, CPartitionBase* p) {
  return r.diskIndex == p->GetDiskIndex() && r.partitionNumber == p->GetPartitionNumber() &&
         r.primary == (p->IsPrimary() ? 1u : 0u);
}

void CWinInstallList::ProbePartition(CPartitionBase* partition, bool wantServer, bool wantVersion) {
  std::unique_ptr<IWinVolume> volume = OpenWinVolume(partition);
  if (!volume) return;
  const bool bootIni = volume->Find("/BOOT.INI", nullptr);
  const bool minint = volume->Find("/MININT", nullptr);
  const bool bcd = !minint && volume->Find("/BOOT/BCD", nullptr);
  const bool bootmgr = bcd && volume->Find("/BOOTMGR", nullptr);

  WinInstallInfo base{};
  base.diskIndex = partition->GetDiskIndex();
  base.partitionNumber = partition->GetPartitionNumber();
  base.primary = partition->IsPrimary() ? 1 : 0;
  base.hasBcd = bcd;
  base.hasBootmgr = bootmgr;
  base.hasBootIni = bootIni;
  if (partition->GetInfo(&base.partition) != zerr::kSuccess) std::memset(&base.partition, 0, sizeof base.partition);

  std::vector<VolumeFileInfo> entries;
  // A listing that fails part-way keeps the folders it reached.
  (void)volume->ListRoot(&entries);
  bool anyFolder = false;
  for (const VolumeFileInfo& e : entries) {
    // The name is kept whole (UTF-8), so a path built from the record later
    // names this folder; a name that does not fit the record is passed over.
    if (!e.directory || e.name.empty() || e.name.size() >= sizeof base.folder) continue;
    if (SameNameNoCase(e.name, "MININT") || !volume->Find(SystemHivePath(e.name), nullptr)) continue;
    WinInstallInfo r = base;
    r.hasWindowsFolder = 1;
    std::memcpy(r.folder, e.name.data(), e.name.size());
    if (wantVersion) r.versionBits = GetWindowsVersionFlags(volume.get(), e.name.c_str());
    if (wantServer) r.server = HiveIsServer(volume.get(), e.name) ? 1 : 0;
    m_records.push_back(r);
    anyFolder = true;
  }
  if (!anyFolder && (bootIni || bcd)) m_records.push_back(base);
}

std::uint32_t CWinInstallList::ScanPartition(CPartitionBase* partition, bool wantServer, bool wantVersion) {
  RemoveAll();
  if (partition) ProbePartition(partition, wantServer, wantVersion);
  return GetCount();
}

std::uint32_t CWinInstallList::ScanDisk(CHardDisk* disk, bool wantServer, bool wantVersion) {
  RemoveAll();
  if (!disk) return 0;
  for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p; p = disk->GetNextVolumePartition(p))
    ProbePartition(p, wantServer, wantVersion);
  return GetCount();
}

std::uint32_t CWinInstallList::ScanAll(CPc* pc, bool wantServer, bool wantVersion) {
  RemoveAll();
  if (!pc) return 0;
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
    if (!IsDiskObject(o)) continue;
    auto* disk = static_cast<CHardDisk*>(o);
    for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p; p = disk->GetNextVolumePartition(p))
      ProbePartition(p, wantServer, wantVersion);
  }
  return GetCount();
}

bool FindBcdOnPartition(const CWinInstallList& list, CPartitionBase* partition) {
  if (!partition) return false;
  for (const WinInstallInfo& r : list.Records())
    if (SamePartition(r, partition) && r.hasBcd) return true;
  return false;
}

bool FindWindowsOnPartition(const CWinInstallList& list, CPartitionBase* partition, std::uint32_t* versionBits) {
  if (!partition) return false;
  for (const WinInstallInfo& r : list.Records()) {
    if (SamePartition(r, partition) && r.hasWindowsFolder) {
      if (versionBits) *versionBits = r.versionBits;
      return true;
    }
  }
  return false;
}

bool IsServerInstallation(CPartitionBase* partition, const char* folder) {
  if (!folder || !*folder) return false;
  std::unique_ptr<IWinVolume> volume = OpenWinVolume(partition);
  return volume && HiveIsServer(volume.get(), folder);
}
