// A dynamic disk turned back into a basic MBR disk: its simple volumes
// become partitions where they lie. The group's database is not rewritten;
// a disk whose volumes are all simple, each on one extent of this disk, can
// leave its group, alone or one of several; every check is made before the
// first write.
//
// The order of the writes keeps a power cut harmless: the extended boot
// records go into sectors that no volume uses, sector 0 (the switch from
// the dynamic container to the new table) comes after them, and only then
// is the private header cleared. Until sector 0 is written the disk is the
// dynamic disk it was, and a new run converts it again; after it, the disk
// is basic for every reader.
#include <cstring>
#include <vector>

#include "common/Packed.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/FsProbe.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/TypeIds.h"

namespace {

// Where an MBR dynamic disk keeps its private header.
constexpr std::uint32_t kPrivHeadSector = 6;

}  // namespace

std::uint8_t CHardDisk::DynamicVolumeTypeId(CPartitionBase* volume) {
  PartitionRecord record{};
  const std::uint32_t first = volume->GetFirstSector();
  record.sectorCount = volume->GetLastSector() - first + 1;
  record.typeId = 0x07;
  const FsSectorReader read = [this, first](std::uint64_t sector, std::uint32_t count, void* buffer) {
    return ReadSectorsNow(first + sector, count, buffer);
  };
  if (RunFsProbe(read, &record) != kProbeOk) return 0x07;
  // The LBA forms: the table's CHS fields of a converted volume carry no
  // meaning to any reader of today.
  switch (record.fsKind) {
    case kFsFat12: return 0x01;
    case kFsFat16: return 0x0E;
    case kFsFat32: return 0x0C;
    case kFsExt2: case kFsExt3: case kFsReiser: return 0x83;
    case kFsSwap0: case kFsSwap1: return 0x82;
    default: return 0x07;
  }
}

EngineError CHardDisk::CheckDynamicToBasic(std::vector<std::uint32_t>* active) {
  // A volume over several extents (spanned, striped, mirrored, RAID-5, or a
  // simple one that grew) cannot become one partition: the disk's rebuild
  // is not allowed.
  if (!m_rebuildAllowed) return zerr::kInvalidOpcode;
  // A disk of a group of several leaves it alone: the database is never
  // written, so the other disks' copies go on listing this disk and its
  // volumes, which Windows shows as missing; their own volumes stay whole.
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true)) {
    auto* v = AsDynamicVolume(p);
    if (!v || v->GetVolumeKind() != kDynSimple) return zerr::kInvalidOpcode;
    // The volume's size as the database gives it must be this one extent.
    if (v->GetSectorCount32() != std::uint64_t(v->GetLastSector()) - v->GetFirstSector() + 1)
      return zerr::kInvalidOpcode;
    if (v->GetFirstSector() <= kPrivHeadSector) return merr::kBadPartitionOrder;
  }
  // Sector 0 must be the dynamic container's table (on a GPT dynamic disk
  // the protective one): any other entry would be lost with it.
  std::uint8_t sector[512];
  ZRETURN_IF_ERROR(ReadSectorsNow(0, 1, sector));
  if (sector[510] != 0x55 || sector[511] != 0xAA) return zerr::kInvalidOpcode;
  if (m_dynamicGpt) {
    for (int slot = 0; slot < 4; ++slot) {
      const std::uint8_t type = sector[446 + 16 * slot + 4];
      if (type != 0 && type != 0xEE) return zerr::kInvalidOpcode;
    }
    return zerr::kSuccess;
  }
  bool container = false;
  for (int slot = 0; slot < 4; ++slot) {
    const std::uint8_t* entry = sector + 446 + 16 * slot;
    if (entry[4] == 0) continue;
    if (entry[4] != kTypeDynamic) return zerr::kInvalidOpcode;
    container = true;
    // The system volume of a disk that was made dynamic keeps a table
    // entry of its own, active when it boots: its partition stays active.
    const std::uint32_t start = zbits::GetLE32(entry + 8), count = zbits::GetLE32(entry + 12);
    if (active && (entry[0] & 0x80))
      for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true))
        if (p->GetFirstSector() == start && p->GetLastSector() - p->GetFirstSector() + 1 == count)
          active->push_back(start);
  }
  return container ? zerr::kSuccess : zerr::kInvalidOpcode;
}

EngineError CHardDisk::ConvertDynamicToBasic(std::uint8_t primaries) {
  // Nothing to convert on a basic disk; a run that resumes after the new
  // table reached the disk finds it so.
  if (!IsDynamic()) return zerr::kSuccess;
  std::vector<std::uint32_t> active;
  ZRETURN_IF_ERROR(CheckDynamicToBasic(&active));
  const std::uint8_t readOnly = m_readOnlyView;
  m_readOnlyView = 0;
  bool changed = false;
  const EngineError e = RebuildAsBasic(primaries, &active, &changed);
  // A refusal of the rebuild's own checks leaves the dynamic disk as it was.
  if (e != 0 && !changed) m_readOnlyView = readOnly;
  return e;
}

EngineError CHardDisk::DropPrivateHeader() {
  std::uint8_t sector[512];
  ZRETURN_IF_ERROR(ReadSectorsNow(kPrivHeadSector, 1, sector));
  if (std::memcmp(sector, "PRIVHEAD", 8) != 0) return zerr::kSuccess;
  std::memset(sector, 0, sizeof sector);
  return WriteSectorsNow(kPrivHeadSector, 1, sector);
}
