#include "backup/driver/DriverFiles.h"

#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "backup/driver/VolumeCopier.h"
#include "common/EngineError.h"
#include "engine/model/PartitionBase.h"
#include "vossel/vossel.h"
#include "zynkapi/ArcZynkFile.h"
#include "zynkapi/zynkapi.h"

namespace {

// Every file system may be tried on every block device.
std::uint32_t AnyFileSystem(ZYNK_BLOCK*) { return 0xFFFFFFFFu; }

// A name field cut to its room, still ending in a NUL character of its type.
template <std::size_t N>
void CopyName(std::uint8_t (&to)[N], const std::uint8_t* from, std::size_t fromSize, std::uint32_t charSize) {
  const std::size_t n = std::min(fromSize, N);
  std::memcpy(to, from, n);
  const std::size_t unit = charSize == 2 ? 2 : 1;
  std::memset(to + N - unit, 0, unit);
}

std::uint8_t NameType(std::uint32_t strType) {
  return strType == ZYNK::STR_CHAR ? 1 : strType == ZYNK::STR_UTF16 ? 2 : 0;
}

void FillFindRecord(const ZYNK::t_FileInfo& entry, ObjectFindRecord* out) {
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->attributes, reinterpret_cast<const std::uint8_t*>(&entry) + offsetof(ZYNK::t_FileInfo, attributes),
              sizeof out->attributes);
  out->times[0] = entry.creationTime.Get();
  out->times[1] = entry.lastAccessTime.Get();
  out->times[2] = entry.lastWriteTime.Get();
  out->size = entry.size.Get();
  const std::uint32_t charSize = ZYNK::GetCharSize(ZYNK::STRType(entry.strType.Get()));
  out->nameType = out->shortNameType = NameType(entry.strType.Get());
  // Each field of the driver's entry is copied as far as it goes (its short
  // name has 26 bytes), nothing after it.
  CopyName(out->name, entry.name, sizeof entry.name, charSize);
  CopyName(out->shortName, entry.shortName, sizeof entry.shortName, charSize);
}

}  // namespace

// ---- the driver API library ------------------------------------------------------------

std::uint32_t InitZynkApi() { return ZYNKInit(AnyFileSystem, nullptr, nullptr, nullptr); }

std::uint32_t ShutdownZynkApi() { return ZYNKDone(); }

std::uint32_t NotifyBlockDeviceGone(ZYNK::CRWBlock* block) {
  if (!block) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  // Nothing can be mounted on it before the library has started.
  if (!g_pManager) return 0;
  return ZYNKInformRWBlockDestroy(block);
}

std::uint64_t GetBlockDeviceFreeSpace(ZYNK::CRWBlock* block) { return block ? ZYNKGetMediaFreeSpace(block) : 0; }

CNAFile* NewArcFileOnBlock(ZYNK::CRWBlock* block) { return block ? ZYNKCreateArcFileObject(block) : nullptr; }

std::uint32_t AcquireObjectBlock(CVObject* object, ZYNK::CRWBlock** block) {
  *block = nullptr;
  // Only partitions and volumes have block devices of their own.
  if (!IsPartitionObject(object)) return zerr::kBadParameter;
  auto* partition = static_cast<CPartitionBase*>(object);
  *block = partition->GetRWBlock(0);
  if (*block) return 0;
  const std::uint32_t e = partition->GetLastError();
  return e != 0 ? e : ZYNK::ZYNK_ERR_BAD_RWBLOCK;
}

// ---- directory searches ------------------------------------------------------------------

std::uint32_t ObjectFindFirst(CVObject* object, std::uint8_t pathType, const void* pattern, ObjectFindRecord* out,
                              void** search) {
  if (!out || !search) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  *search = nullptr;
  ZYNK::CRWBlock* block = nullptr;
  if (const std::uint32_t e = AcquireObjectBlock(object, &block)) return e;
  ZYNK::t_FileInfo entry{};
  const std::uint32_t rc = ZYNKFindFirst(block, pathType, pattern, &entry, search);
  if (rc != 0) {
    static_cast<CPartitionBase*>(object)->ReleaseRWBlock();
    return rc;
  }
  FillFindRecord(entry, out);
  return 0;
}

std::uint32_t ObjectFindNext(void* search, ObjectFindRecord* out) {
  if (!out) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  ZYNK::t_FileInfo entry{};
  const std::uint32_t rc = ZYNKFindNext(search, &entry);
  if (rc == 0) FillFindRecord(entry, out);
  return rc;
}

std::uint32_t ObjectFindClose(CVObject* object, void* search) {
  const std::uint32_t rc = ZYNKFindClose(search);
  // A handle the library did not know held no device.
  if (rc == 0 && IsPartitionObject(object)) static_cast<CPartitionBase*>(object)->ReleaseRWBlock();
  return rc;
}

// ---- volume copy -----------------------------------------------------------------------

namespace {

constexpr std::uint32_t kControlFsType = 1;
constexpr std::uint32_t kControlIsCompressed = 55;
constexpr std::uint32_t kLabelChars = 32;
constexpr std::uint32_t kMessageCopyingFiles = 934;

std::uint32_t FsType(ZYNK::CZYNK* volume, std::uint32_t* type) {
  std::uint8_t out[4] = {};
  std::uint32_t returned = 0;
  const std::uint32_t rc = volume->FsIoControl(kControlFsType, nullptr, 0, out, sizeof out, &returned);
  if (rc != 0) return rc;
  if (returned != sizeof out) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  *type = zbits::GetLE32(out);
  return 0;
}

// Whether the NTFS root compresses new files.
bool RootCompressed(ZYNK::CZYNK* volume) {
  char root[2] = "/";
  ZYNK::t_RecordBuffer path{root, sizeof root};
  const ZHandle h = ZYNK::RegisterRecordBuffer(&path);
  if (h == kNullHandle) return false;
  std::uint8_t in[8] = {};
  zbits::PutLE32(in, ZYNK::STR_CHAR);
  zbits::PutLE32(in + 4, h);
  std::uint8_t out[4] = {};
  std::uint32_t returned = 0;
  const std::uint32_t rc = volume->FsIoControl(kControlIsCompressed, in, sizeof in, out, sizeof out, &returned);
  ZYNK::UnregisterRecordBuffer(h);
  return rc == 0 && returned >= 4 && zbits::GetLE32(out) == 1;
}

// The FAT kind and cluster size the target gets: the source's kind, else
// the other FAT kind; the cluster size inside what that kind allows there.
std::uint32_t FatTargetFormat(ZYNK::CRWBlock* target, std::uint32_t* type, std::uint32_t* clusterSize) {
  const std::uint32_t sectorSize = target->GetSectorSize();
  std::uint64_t sectors = 0;
  {
    ZYNK::CRWBlock::CBlockSize bySector(target, sectorSize);
    sectors = target->GetNumberOfBlocks();
  }
  if (sectors == 0) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  ZYNK::t_FormatParams limits{};
  if (!ZYNK::CZYNK::GetFsFormatParameters(*type, sectors, static_cast<std::uint16_t>(sectorSize), &limits)) {
    const std::uint32_t other = *type == ZYNK::ZYNK_FS_FAT16 ? ZYNK::ZYNK_FS_FAT32 : ZYNK::ZYNK_FS_FAT16;
    if (!ZYNK::CZYNK::GetFsFormatParameters(other, sectors, static_cast<std::uint16_t>(sectorSize), &limits))
      return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    *type = other;
  }
  *clusterSize = std::clamp(*clusterSize, limits.smallest, limits.largest);
  return 0;
}

}  // namespace

std::uint32_t CopyVolumeFiles(ZYNK::CZYNK* source, ZYNK::CRWBlock* target, ZYNK::IMessage* progress,
                              const VolumeCopyOptions& options, std::uint16_t formatWord1, std::uint16_t formatWord2,
                              std::uint32_t formatValue) {
  if (!source || !target || !source->GetVolume()) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  std::uint32_t type = 0;
  if (const std::uint32_t rc = FsType(source, &type)) return rc;

  std::uint64_t freeClusters = 0, totalClusters = 0;
  std::uint32_t clusterSize = 0;
  unsigned char serial[16] = {};
  std::uint16_t label[kLabelChars] = {};
  ZYNK::VolumeState state{};
  std::uint32_t bytesPerSector = 0;
  if (const std::uint32_t rc = source->GetVolumeInfo(freeClusters, totalClusters, clusterSize, serial, ZYNK::STR_UTF16,
                                                     label, kLabelChars, &state, &bytesPerSector))
    return rc;
  label[kLabelChars - 1] = 0;
  const std::uint32_t sourceCluster = clusterSize;

  CVolumeCopier::Kind kind = CVolumeCopier::kOther;
  bool compressRoot = false;
  if (type == ZYNK::ZYNK_FS_NTFS) {
    compressRoot = RootCompressed(source);
    kind = CVolumeCopier::kNtfsTarget;
  } else if (type == ZYNK::ZYNK_FS_FAT16 || type == ZYNK::ZYNK_FS_FAT32) {
    if (const std::uint32_t rc = FatTargetFormat(target, &type, &clusterSize)) return rc;
    kind = CVolumeCopier::kFatTarget;
  }

  ZYNK::OptFormat format{};
  if (type == ZYNK::ZYNK_FS_NTFS || type == ZYNK::ZYNK_FS_FAT16 || type == ZYNK::ZYNK_FS_FAT32) {
    format.hiddenSectors = formatValue;
    format.sectorsPerTrack = formatWord1;
    format.heads = formatWord2;
    format.media = 0xF8;
    if (type == ZYNK::ZYNK_FS_NTFS) format.compressRoot = compressRoot ? 1 : 0;
  }
  ZYNK::CMemoryManager* memory = source->GetMemoryManager();
  ZYNK::CStrings* strings = source->GetVolume()->GetStrings();
  ZYNK::CTime* time = source->GetVolume()->GetTime();
  if (const std::uint32_t rc =
          ZYNK::CZYNK::FormatFs(type, memory, strings, target, time, progress, true, options.sectorSize.Get(),
                                clusterSize, ZYNK::STR_UTF16, label, &format))
    return rc;

  auto* mounted = new (memory) ZYNK::CZYNK(memory);
  if (!mounted) return ZYNK::ZYNK_ERR_NO_MEMORY;
  std::uint32_t mountedType = 0;
  std::uint32_t rc = mounted->Init(strings, target, type, time, &mountedType, 0);
  if (rc == 0) rc = mounted->SetVolumeInfo(serial, ZYNK::STR_CHAR, nullptr, ZYNK::VOLUME_STATE_UNCHANGED);
  if (rc == 0) {
    if (progress) progress->Print(0, "%s", getMessage(kMessageCopyingFiles));
    std::uint64_t targetFree = 0, targetTotal = 0;
    std::uint32_t targetCluster = 0;
    unsigned char targetSerial[16] = {};
    rc = mounted->GetVolumeInfo(targetFree, targetTotal, targetCluster, targetSerial, ZYNK::STR_CHAR, nullptr, 0,
                                nullptr, nullptr);
    if (rc == 0) {
      CVolumeCopier copier(source, mounted, progress, options, kind, sourceCluster, type == ZYNK::ZYNK_FS_NTFS);
      if (progress) {
        progress->SetTotal((totalClusters - std::min(freeClusters, totalClusters)) * sourceCluster);
        progress->SetPosition((targetTotal - std::min(targetFree, targetTotal)) * targetCluster);
      }
      char root[2] = "/";
      rc = copier.CopyDirectory(ZYNK::STR_CHAR, root, 0, 0);
    }
  }
  // Everything the new volume holds reaches the disk before the copy is done.
  delete mounted;
  const std::uint32_t flushed = target->Flush();
  return rc != 0 ? rc : flushed;
}
