// The partition operations that go through the file-system driver
// (VolumeDriver.h): the block device and the mount, volume figures, the
// used-cluster bitmap and the files kept out of it, file deletion, the
// driver's check, defragmentation and free-space pass, and the boot files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "engine/model/DiskRangeBlock.h"
#include "engine/model/FsServices.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/TypeIds.h"
#include "engine/model/VolumeDriver.h"

namespace {

constexpr std::uint32_t kDriverMoreRuns = 0xA0000126;  // the run list goes on
constexpr std::uint32_t kReadOnlyMode = 0x10000000;
constexpr std::uint32_t kReadMode = kReadOnlyMode | 1;
constexpr std::uint32_t kWriteMode = 1;
constexpr std::uint32_t kMountedMode = 2;  // through the device the system has the volume mounted on
constexpr std::uint32_t kDefragAnalyseOnly = 0x1000;  // defragmentation request flag: analyse, move nothing

enum : std::uint32_t {
  kCtlBitmap = 10,
  kCtlNtfsVersion = 11,
  kCtlClusterToSector = 13,
  kCtlExtend = 30,
  kCtlWipeFree = 32,
  kCtlMinimumSize = 33,
  kCtlShrink = 34,
  kCtlRuns = 50,
  kCtlCompactMft = 155,
};

EngineError MapDriver(std::uint32_t code) { return code == 0 ? zerr::kSuccess : DriverServices().mapError(code); }

// Takes the driver volume for the length of a scope and gives it back; a
// writing one mounts it over a device opened for writing.
class CDriverRef {
 public:
  explicit CDriverRef(CPartitionBase* p, bool write = false) : m_p(p) {
    m_block = write && p->GetRWBlock(kWriteMode);
    if (!write || m_block) m_volume = static_cast<IDriverVolume*>(p->GetDriver());
  }
  ~CDriverRef() {
    if (m_volume) m_p->ReleaseDriver();
    if (m_block) m_p->ReleaseRWBlock();
  }
  CDriverRef(const CDriverRef&) = delete;
  CDriverRef& operator=(const CDriverRef&) = delete;
  IDriverVolume* operator->() const { return m_volume; }
  explicit operator bool() const { return m_volume != nullptr; }
  IDriverVolume* Get() const { return m_volume; }

 private:
  CPartitionBase* m_p;
  bool m_block = false;
  IDriverVolume* m_volume = nullptr;
};

// A maintenance control of the driver on the volume, which is unmounted
// for it and mounted again afterwards: with a message object of kind 1 for
// its progress, the volume mounted for writing, inside a no-cancel section.
// send (volume, message handle) gives the driver's answer.
template <typename Send>
EngineError RunMaintenanceControl(CPartitionBase* p, Send send) {
  ZRETURN_IF_ERROR(p->UnmountAll());
  EngineError e = zerr::kSuccess;
  {
    DriverMessageParams params;
    params.kind = 1;
    CDriverMessage message(params);
    CDriverRef volume(p, true);
    if (!message.Handle()) {
      e = zerr::kNoMemory;
    } else if (!volume) {
      e = p->GetLastError() ? p->GetLastError() : zerr::kInternal;
    } else {
      EnterNoCancelSection();
      e = MapDriver(send(volume.Get(), message.Handle()));
      LeaveNoCancelSection();
    }
  }
  const EngineError remount = p->CloseAndRemount(0);
  return e != zerr::kSuccess ? e : remount;
}

// Splits one entry of a file list ("C:\\folder\\mask") for the partition
// with drive letter `letter` into a folder ("/folder/") and a mask; false
// for an entry of another drive or without a drive.
bool SplitListEntry(const char* text, char letter, std::string* folder, std::string* mask) {
  if (!text[0] || text[1] != ':') return false;
  const char drive = text[0] >= 'a' && text[0] <= 'z' ? static_cast<char>(text[0] - 'a' + 'A') : text[0];
  if (drive != letter) return false;
  std::string rest(text + 2);
  std::size_t cut = rest.rfind('\\');
  if (cut == std::string::npos) cut = rest.rfind('/');
  std::string dir = cut == std::string::npos ? std::string("/") : rest.substr(0, cut);
  *mask = cut == std::string::npos ? rest : rest.substr(cut + 1);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  if (dir.empty() || dir[0] != '/') dir.insert(dir.begin(), '/');
  if (dir.back() != '/') dir.push_back('/');
  *folder = dir;
  return true;
}

bool HasWildcard(const std::string& mask) { return mask.find_first_of("*?") != std::string::npos; }

// '*' and '?' over whole names, letters compared without case (the volumes
// these lists name compare names so).
bool MatchMask(const char* name, const char* mask) {
  const char* star = nullptr;
  const char* resume = nullptr;
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  while (*name) {
    if (*mask == '*') {
      star = mask++;
      resume = name;
    } else if (*mask == '?' || (*mask && up(*mask) == up(*name))) {
      ++mask;
      ++name;
    } else if (star) {
      mask = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  return *mask == 0;
}

// Walks a folder (with subFolders its whole tree, breadth first) and hands
// every file whose name matches the mask to `use` (a driver code ends the
// walk).
template <typename Use>
std::uint32_t WalkMatches(IDriverVolume* volume, const std::string& top, const std::string& mask, bool subFolders,
                          Use use) {
  struct Found {
    std::vector<std::string> files, folders;
    const std::string* mask;
  };
  std::vector<std::string> queue{top};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    Found found;
    found.mask = &mask;
    const std::uint32_t rc = volume->List(
        queue[i].c_str(),
        +[](const DriverDirEntry& e, void* context) {
          auto* f = static_cast<Found*>(context);
          if (e.folder)
            f->folders.emplace_back(e.name);
          else if (MatchMask(e.name, f->mask->c_str()))
            f->files.emplace_back(e.name);
          return true;
        },
        &found);
    if (rc != 0) return rc;
    for (const std::string& f : found.files)
      if (const std::uint32_t r = use(queue[i] + f)) return r;
    if (subFolders)
      for (const std::string& d : found.folders) queue.push_back(queue[i] + d + "/");
  }
  return 0;
}

}  // namespace

// ---- block device and mount --------------------------------------------------------------

EngineError CPartitionBase::CreateRWBlock(std::uint32_t mode) {
  CHardDisk* disk = GetDisk();
  if (!IsDiskObject(disk)) return merr::kNotADisk;
  // No device here reaches a volume through the running system's mount:
  // writing the disk beneath a mounted file system would corrupt it.
  if (mode & kMountedMode) return zerr::kInvalidOpcode;
  // A device asked for no mode in particular (the driver's mount) reads
  // only; writes reach the disk only while a step is applied.
  const bool readOnly = mode == 0 || (mode & kReadOnlyMode) || !IsRealMode();
  if (m_attachedItem) return OpenItemBlock(readOnly);
  std::unique_ptr<CDiskRangeBlock> block(
      new (std::nothrow) CDiskRangeBlock(disk, GetFirstSector(), GetSectorCount(), readOnly));
  if (!block) return zerr::kNoMemory;
  m_ownBlock = std::move(block);
  m_rwBlock = m_ownBlock.get();
  return zerr::kSuccess;
}

void CPartitionBase::InformRWBlockDestroy() {
  if (m_rwBlock && DriverServices().blockGone) DriverServices().blockGone(m_rwBlock);
}

EngineError CPartitionBase::MountVolume() {
  // Only the objects the later steps descend from hold a driver.
  if (m_origin != this) return zerr::kSuccess;
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  if (!m_rwBlock) return merr::kFsNotSupported;
  std::uint32_t type = 0, code = 0;
  IDriverVolume* volume = DriverServices().mount(m_rwBlock, &type, &code);
  if (!volume) return code ? MapDriver(code) : zerr::kNoMemory;
  m_driver = volume;
  m_driverFsType = type;
  return zerr::kSuccess;
}

void CPartitionBase::DropDriverVolume() {
  delete static_cast<IDriverVolume*>(m_driver);
  m_driver = nullptr;
  m_driverFsType = 0;
}

EngineError CPartitionBase::GetDriverPath(char* buffer, std::uint32_t* length) {
  if (!buffer || !length) return zerr::kBadParameter;
  CHardDisk* disk = GetDisk();
  if (!IsDiskObject(disk)) return merr::kNotADisk;
  const std::uint32_t number = GetPartitionNumber();
  const bool primary = IsPrimary();
  char text[96];
  const int n = std::snprintf(text, sizeof text, "zyn://disk%u.part%u.partlog%u.primary%s",
                              static_cast<unsigned>(disk->GetBiosNumber() & 0x7F), number,
                              primary || number < 4 ? number : number - 4, primary ? "yes" : "no");
  if (n < 0 || static_cast<std::uint32_t>(n) + 1 > *length) {
    *length = 0;
    return zerr::kNoMemory;
  }
  std::memcpy(buffer, text, static_cast<std::size_t>(n) + 1);
  *length = static_cast<std::uint32_t>(n);
  return zerr::kSuccess;
}

// ---- volume figures ------------------------------------------------------------------------

EngineError CPartitionBase::QueryVolumeInfo(void*) {
  CHardDisk* disk = GetDisk();
  if (!IsDiskObject(disk)) return merr::kNotADisk;
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  CDriverRef volume(this);
  if (!volume) {
    // No driver takes the volume: its file-system fields are not valid.
    m_record.flagsB &= static_cast<std::uint8_t>(~kPrFormatted);
    return zerr::kSuccess;
  }
  DriverVolumeInfo info;
  ZRETURN_IF_ERROR(MapDriver(volume->GetInfo(&info)));
  if (DriverFsType() == kDriverNtfs) {
    std::uint8_t v[4] = {};
    std::uint32_t got = 0;
    if (volume->Control(kCtlNtfsVersion, nullptr, 0, v, 4, &got) == 0) m_ntfsVersion = (v[0] << 8) | v[1];
  }
  const std::uint32_t perCluster = info.bytesPerCluster / 512;
  if (perCluster == 0 || perCluster > 255) return zerr::kBadParameter;
  m_freeSectors = info.freeClusters * perCluster;
  m_record.flagsB |= kPrFormatted;
  const std::int32_t kind = DriverServices().kindOf ? DriverServices().kindOf(DriverFsType()) : -1;
  if (kind >= 0) m_record.fsKind = static_cast<std::uint8_t>(kind);
  m_record.sectorsPerCluster = static_cast<std::uint8_t>(perCluster);
  const std::uint64_t used = (info.totalClusters - std::min(info.freeClusters, info.totalClusters)) * perCluster;
  m_record.usedSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(used, 0xFFFFFFFFu));
  std::memcpy(m_volumeSerial, info.serial, 8);
  m_serialCached = 1;
  std::memset(m_record.label, 0, sizeof m_record.label);
  std::memcpy(m_record.label, info.label, std::min<std::size_t>(std::strlen(info.label), 10));
  if (m_fsObject) m_fsObject->SetRecordCopy(&m_record);
  return zerr::kSuccess;
}

EngineError CPartitionBase::ClusterFigures(std::uint32_t* bytesPerCluster, std::uint64_t* total, std::uint64_t* used,
                                           std::uint64_t* dataStart) {
  CDriverRef volume(this);
  if (!volume) return GetLastError() ? GetLastError() : zerr::kInvalidOpcode;
  DriverVolumeInfo info;
  ZRETURN_IF_ERROR(MapDriver(volume->GetInfo(&info)));
  *bytesPerCluster = info.bytesPerCluster;
  *total = info.totalClusters;
  *used = info.totalClusters - std::min(info.freeClusters, info.totalClusters);
  std::uint8_t in[4] = {}, out[8] = {};
  std::uint32_t got = 0;
  *dataStart = volume->Control(kCtlClusterToSector, in, 4, out, 8, &got) == 0 ? zbits::GetLE64(out) : 0;
  return zerr::kSuccess;
}

EngineError CPartitionBase::FsControl13(std::uint32_t* bytesPerCluster, std::uint32_t* dataStart) {
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  std::uint32_t bpc = 0;
  std::uint64_t total = 0, used = 0, start = 0;
  ZRETURN_IF_ERROR(ClusterFigures(&bpc, &total, &used, &start));
  if (bytesPerCluster) *bytesPerCluster = bpc;
  if (dataStart) *dataStart = static_cast<std::uint32_t>(start);
  return zerr::kSuccess;
}

EngineError CPartitionBase::GetRecordFromDriver(PartitionRecord* r) {
  if (!r) return zerr::kBadParameter;
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  if (IsFreeSpace() || IsExtended() || !IsFormatted()) return merr::kNoFileSystem;
  std::uint32_t bpc = 0;
  std::uint64_t total = 0, used = 0, start = 0;
  ZRETURN_IF_ERROR(ClusterFigures(&bpc, &total, &used, &start));
  const std::uint32_t spc = bpc / 512;
  if (spc == 0 || spc > 255) return zerr::kBadParameter;
  const std::uint64_t usedSectors = used * spc, fsSectors = total * spc + start;
  if (usedSectors > 0xFFFFFFFFu || fsSectors > 0xFFFFFFFFu) return merr::kSectorBeyond32Bits;
  const std::uint8_t kind = GetFsKind();
  std::memset(r, 0, sizeof *r);
  CHardDisk* disk = m_disk && IsDiskObject(m_disk) ? m_disk : nullptr;
  // A GPT partition has no type id of its own: the one its kind calls for.
  r->typeId = disk && disk->IsGpt() ? GetTypeIdForFsKind(kind) : m_entry.typeId;
  r->fsKind = kind;
  r->biosDisk = static_cast<std::uint8_t>(0x80 + GetDiskIndex());
  r->firstSector = GetFirstSector();
  r->sectorCount = GetSectorCount();
  r->maxSectorCount = GetSectorCount();
  r->usedSectors = static_cast<std::uint32_t>(usedSectors);
  r->fsSectors = static_cast<std::uint32_t>(fsSectors);
  r->sectorsPerCluster = static_cast<std::uint8_t>(spc);
  r->flagsA = static_cast<std::uint8_t>((IsPrimary() ? kPrPrimary : 0) | (IsActive() ? kPrActive : 0));
  r->flagsB = static_cast<std::uint8_t>(kPrFormatted | (IsKnownTypeId(r->typeId) ? kPrKnownType : 0));
  std::memcpy(r->label, m_record.label, sizeof r->label);
  r->driveNumber = m_record.driveNumber;
  r->availability = 0x02;
  r->handle = GetHandle();
  if (disk) GetInfo(&r->source);
  return zerr::kSuccess;
}

// ---- the used-cluster bitmap ---------------------------------------------------------------

EngineError CPartitionBase::GetClusterBitmap(void* out) {
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  FreeFsData();
  std::uint32_t bpc = 0;
  std::uint64_t total = 0, used = 0, start = 0;
  ZRETURN_IF_ERROR(ClusterFigures(&bpc, &total, &used, &start));
  if (total > 0xFFFFFFF0u) return zerr::kBadParameter;
  const std::uint32_t bytes = static_cast<std::uint32_t>(total / 8 + 9);
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bytes]());
  if (!buffer) return zerr::kNoMemory;
  CDriverRef volume(this);
  if (!volume) return GetLastError();
  std::uint8_t in[4] = {};
  std::uint32_t got = 0;
  ZRETURN_IF_ERROR(MapDriver(volume->Control(kCtlBitmap, in, 4, buffer.get(), bytes, &got)));
  m_clusterBitmap = std::move(buffer);
  m_bitmapClusters = static_cast<std::uint32_t>(total);
  if (out) {
    auto* o = static_cast<ClusterBitmapOut*>(out);
    o->totalClusters = total;
    o->bitmap = reinterpret_cast<std::uintptr_t>(m_clusterBitmap.get() + 8);
    o->clusterCount = m_bitmapClusters;
  }
  return zerr::kSuccess;
}

EngineError CPartition::GetClusterBitmap(void* out) {
  CHardDisk* disk = GetDisk();
  if (IsNtfs() || IsHfsPlus() || (disk && IsDiskObject(disk) && disk->IsGpt()))
    return CPartitionBase::GetClusterBitmap(out);
  const FsJobServices& fs = GetFsJobServices();
  if (!fs.usedBlockMap) return zerr::kInvalidOpcode;
  if (IsFreeSpace() || IsExtended() || !IsFormatted()) return merr::kFsNotSupported;
  FreeFsData();
  PartitionRecord r{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&r));
  std::unique_ptr<std::uint8_t[]> map;
  std::uint32_t blocks = 0;
  ZRETURN_IF_ERROR(fs.usedBlockMap(&r, &map, &blocks));
  m_clusterBitmap = std::move(map);
  m_bitmapClusters = blocks;
  if (out) {
    auto* o = static_cast<ClusterBitmapOut*>(out);
    o->totalClusters = blocks;
    o->bitmap = reinterpret_cast<std::uintptr_t>(m_clusterBitmap.get() + 8);
    o->clusterCount = blocks;
  }
  return zerr::kSuccess;
}

EngineError CPartitionBase::GetFsData(std::uint32_t* dataStart, const std::uint8_t** bitmap, std::uint32_t* clusters) {
  if (!m_clusterBitmap) ZRETURN_IF_ERROR(GetClusterBitmap(nullptr));
  if (dataStart) {
    std::uint32_t bpc = 0;
    ZRETURN_IF_ERROR(FsControl13(&bpc, dataStart));
  }
  if (bitmap) *bitmap = m_clusterBitmap.get() + 8;
  if (clusters) *clusters = m_bitmapClusters;
  return zerr::kSuccess;
}

void CPartitionBase::FreeFsData() {
  m_clusterBitmap.reset();
  m_bitmapClusters = 0;
}

EngineError CPartitionBase::ExcludeFileFromBitmap(const char* path) {
  if (!path) return zerr::kBadParameter;
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  if (!m_clusterBitmap) ZRETURN_IF_ERROR(GetClusterBitmap(nullptr));
  CDriverRef volume(this);
  if (!volume) return zerr::kNoMemory;
  std::string name(path);
  ZYNK::t_RecordBuffer buffer{name.data(), static_cast<std::uint32_t>(name.size() + 1)};
  const ZHandle handle = ZYNK::RegisterRecordBuffer(&buffer);
  if (handle == kNullHandle) return zerr::kNoMemory;
  std::uint8_t* bits = m_clusterBitmap.get() + 8;
  std::uint32_t vcn = 0;
  std::uint32_t rc = 0;
  do {
    std::uint8_t in[24] = {}, out[88] = {};
    zbits::PutLE32(in, 1);  // a narrow path
    zbits::PutLE32(in + 4, handle);
    zbits::PutLE32(in + 20, vcn);
    std::uint32_t got = 0;
    rc = volume->Control(kCtlRuns, in, sizeof in, out, sizeof out, &got);
    if (rc != 0 && rc != kDriverMoreRuns) break;
    const std::uint32_t count = std::min<std::uint32_t>(zbits::GetLE32(out), 10);
    std::uint32_t previous = zbits::GetLE32(out + 4);
    const std::uint32_t start = previous;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t next = zbits::GetLE32(out + 8 + 8 * i);
      const std::uint32_t lcn = zbits::GetLE32(out + 12 + 8 * i);
      if (next < previous) {
        rc = zerr::kBadParameter;  // a run list that goes back is not trusted
        break;
      }
      // Holes have no clusters; a run reaching past the bitmap is cut at its end.
      if (lcn != 0xFFFFFFFFu && lcn < m_bitmapClusters) {
        const std::uint32_t end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{lcn} + (next - previous), m_bitmapClusters));
        for (std::uint32_t c = lcn; c < end; ++c) bits[c >> 3] &= static_cast<std::uint8_t>(~(1u << (c & 7)));
      }
      previous = next;
    }
    // No progress means no end: stop rather than ask for the same runs again.
    if (rc == kDriverMoreRuns && previous == start) rc = zerr::kBadParameter;
    vcn = previous;
  } while (rc == kDriverMoreRuns);
  ZYNK::UnregisterRecordBuffer(handle);
  return rc == zerr::kBadParameter ? zerr::kBadParameter : MapDriver(rc);
}

EngineError CPartitionBase::ForEachListedFile(const char* list, bool deleting) {
  if (!list) return zerr::kBadParameter;
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  const std::int32_t n = GetDriveNumber();
  if (n < 1 || n > 26) return zerr::kSuccess;  // no entry can name this partition
  const char letter = static_cast<char>('A' + n - 1);
  CDriverRef volume(this, deleting);
  if (!volume) return GetLastError() ? GetLastError() : zerr::kNoMemory;
  for (const char* entry = list; *entry; entry += std::strlen(entry) + 1) {
    std::string folder, mask;
    if (!SplitListEntry(entry, letter, &folder, &mask)) continue;
    std::uint32_t rc = 0;
    DriverDirEntry found;
    if (!HasWildcard(mask)) {
      const std::string path = folder + mask;
      if (deleting) {
        rc = volume->Unlink(path.c_str());
      } else if (volume->Stat(path.c_str(), &found) == 0 && !found.folder) {
        ZRETURN_IF_ERROR(ExcludeFileFromBitmap(path.c_str()));
        continue;
      } else {
        // A folder's files go whole.
        rc = WalkMatches(volume.Get(), path + "/", "*", true, [&](const std::string& f) {
          return static_cast<std::uint32_t>(ExcludeFileFromBitmap(f.c_str()));
        });
      }
    } else if (deleting) {
      // A mask deletes in its own folder only: "C:\\*" must not empty the volume.
      rc = WalkMatches(volume.Get(), folder, mask, false,
                       [&](const std::string& f) { return volume->Unlink(f.c_str()); });
    } else {
      rc = WalkMatches(volume.Get(), folder, mask, true, [&](const std::string& f) {
        return static_cast<std::uint32_t>(ExcludeFileFromBitmap(f.c_str()));
      });
    }
    if (rc != 0) return rc >= 0xA0000000u ? MapDriver(rc) : rc;
  }
  return zerr::kSuccess;
}

EngineError CPartitionBase::ExcludeFilesFromBitmap(const char* list) { return ForEachListedFile(list, false); }

EngineError CPartitionBase::DeleteFiles(const char* list) {
  if (!IsRealMode()) return list ? zerr::kSuccess : zerr::kBadParameter;
  return ForEachListedFile(list, true);
}

// ---- check, defragmentation, free-space pass ------------------------------------------------

EngineError CPartitionBase::CheckFs(std::uint32_t write, std::uint32_t option, std::uint32_t noMessage) {
  if (IsFreeSpace() || !IsFormatted() || IsLocked()) return merr::kNotAPartition;
  if (!IsRealMode()) return zerr::kSuccess;
  if (IsFat()) return CheckFsByEngine();
  if (!IsNtfs() && !IsHfsPlus()) return zerr::kBadParameter;
  if (!HaveDriver() || !DriverServices().check) return zerr::kInvalidOpcode;
  // The check's progress goes to the engine's display unless asked not to.
  std::unique_ptr<CDriverMessage> message;
  if (!noMessage) {
    message.reset(new (std::nothrow) CDriverMessage(DriverMessageParams{}));
    if (!message || !message->Handle()) return zerr::kNoMemory;
  }
  ZRETURN_IF_ERROR(UnmountNoFlags());
  ZYNK::CRWBlock* block = GetRWBlock(write ? kWriteMode : kReadMode);
  EngineError e = block ? zerr::kSuccess : GetLastError();
  std::uint8_t report[88] = {};
  if (block) {
    EnterNoCancelSection();
    e = MapDriver(DriverServices().check(IsNtfs() ? kDriverNtfs : kDriverHfsPlus, block, write != 0, option != 0,
                                         report, message ? message->Handle() : 0));
    LeaveNoCancelSection();
    ReleaseRWBlock();
  }
  // The whole report goes to the user, as a record the question's handler
  // reads while it is asked.
  if (e == zerr::kSuccess) {
    ZRecordBuffer buffer{report, static_cast<std::uint32_t>(sizeof report)};
    const ZHandle h = RegisterBuffer(&buffer);
    CallCritAns(277, h);
    UnregisterBuffer(h);
  }
  const EngineError remount = Remount();
  return e != zerr::kSuccess ? e : remount;
}

std::uint8_t DriverDefragOrdering(std::uint32_t flags) {
  static constexpr std::uint32_t kBits[][2] = {{0x1, 1}, {0x4, 2}, {0x8, 4}, {0x20, 8}, {0x40, 0x10}, {0x100, 0x20}};
  std::uint8_t bits = 0;
  for (const auto& b : kBits)
    if (flags & b[0]) bits = static_cast<std::uint8_t>(bits | b[1]);
  return bits;
}

namespace {

// The driver's defragmentation options from the request's flags: size,
// the option words, and the request codes of report, bad blocks and moves.
void BuildDefragOptions(std::uint32_t flags, std::uint8_t options[kDefragOptionsSize]) {
  std::memset(options, 0, kDefragOptionsSize);
  zbits::PutLE32(options, kDefragOptionsSize);
  if (flags & 0x200) zbits::PutLE32(options + 4, 1);
  zbits::PutLE32(options + 8, DriverDefragOrdering(flags));
  zbits::PutLE32(options + 12, 50);  // share of the display the analysis takes, in percent
  zbits::PutLE32(options + 16, ZYNK::REQUEST_RPRT);
  zbits::PutLE32(options + 20, ZYNK::REQUEST_BADB);
  zbits::PutLE32(options + 24, ZYNK::REQUEST_MOVE);
  if (flags & kDefragAnalyseOnly) zbits::PutLE32(options + 28, 1);
}

}  // namespace

EngineError CPartitionBase::DefragmentFs(void* request) {
  if (!request) return zerr::kBadParameter;
  if (!HaveDriver() || !DriverServices().defragment) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  const auto* rec = static_cast<const std::uint8_t*>(request);
  const std::uint32_t flags = zbits::GetLE32(rec + 160);
  std::uint8_t options[kDefragOptionsSize];
  BuildDefragOptions(flags, options);
  DriverMessageParams params;
  params.kind = 2;
  const std::int32_t letter = GetDriveNumber();
  params.drive = static_cast<std::uint8_t>(letter >= 1 && letter <= 26 ? letter : 0);
  params.progressValue = zbits::GetLE32(rec + 164);
  params.secondPass = (flags & kDefragAnalyseOnly) != 0;
  CDriverMessage message(params);
  if (!message.Handle()) return zerr::kNoMemory;
  std::unique_ptr<std::uint8_t[]> report(new (std::nothrow) std::uint8_t[kDefragReportSize]());
  if (!report) return zerr::kNoMemory;
  // An analysis reads the volume through a device of its own that cannot
  // write (the driver then only analyses); no device here reaches it
  // through the system's mount.
  const bool analyseOnly = (flags & kDefragAnalyseOnly) != 0;
  ZRETURN_IF_ERROR(analyseOnly ? UnmountNoFlags() : UnmountForWrite(0));
  ZYNK::CRWBlock* block = GetRWBlock(analyseOnly ? kReadMode : kWriteMode);
  EngineError e = block ? zerr::kSuccess : GetLastError();
  // (A device open for writing already is not one an analysis may take.)
  if (block && analyseOnly && !block->IsReadOnly()) {
    ReleaseRWBlock();
    block = nullptr;
    e = merr::kDeviceInUse;
  }
  if (block) {
    // The driver syncs the device wherever a move's order needs it (its
    // copy before the record that names it, that record before the old
    // clusters are given back): the device does not sync each write too.
    if (!analyseOnly) (void)DeferBlockSyncs(true);
    EnterNoCancelSection();
    e = MapDriver(DriverServices().defragment(DriverFsType() ? DriverFsType() : kDriverNtfs, block, options,
                                              report.get(), kDefragReportSize, message.Handle()));
    LeaveNoCancelSection();
    // Nothing is reported done before it is on the disk.
    const EngineError synced = analyseOnly ? zerr::kSuccess : DeferBlockSyncs(false);
    if (e == zerr::kSuccess) e = synced;
    ReleaseRWBlock();
  }
  const EngineError remount = Remount();
  return e != zerr::kSuccess ? e : remount;
}

EngineError CPartitionBase::FsControl32(std::uint8_t fill, std::uint8_t passes, std::uint32_t option) {
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  if (IsFreeSpace() || !IsFormatted()) return merr::kFsNotSupported;
  DriverMessageParams params;
  params.kind = 1;
  CDriverMessage message(params);
  if (!message.Handle()) return zerr::kNoMemory;
  ZRETURN_IF_ERROR(UnmountForWrite(0));
  ZYNK::t_FillFunction function;
  function.fill = +[](std::uint32_t, void* buffer, std::uint32_t length, void* user) {
    std::memset(buffer, *static_cast<const std::uint8_t*>(user), length);
  };
  function.user = &fill;
  const ZHandle handle = ZYNK::RegisterFillFunction(&function);
  EngineError e = handle == kNullHandle ? zerr::kNoMemory : zerr::kSuccess;
  {
    CDriverRef volume(this, true);
    if (e == zerr::kSuccess && !volume) e = GetLastError() ? GetLastError() : zerr::kNoMemory;
    // The free clusters always, the slack behind files with the option. The
    // NTFS driver numbers the two parts the other way round.
    const bool ntfs = IsNtfs();
    const std::uint32_t parts = ntfs ? (2u | (option ? 1u : 0u)) : (1u | (option ? 2u : 0u));
    EnterNoCancelSection();
    for (std::uint32_t pass = 0; e == zerr::kSuccess && pass < std::max<std::uint32_t>(passes, 1); ++pass) {
      std::uint8_t in[12] = {};
      zbits::PutLE32(in, message.Handle());
      zbits::PutLE32(in + 4, parts);
      zbits::PutLE32(in + 8, handle);
      e = MapDriver(volume->Control(kCtlWipeFree, in, sizeof in, nullptr, 0, nullptr));
    }
    LeaveNoCancelSection();
  }
  if (handle != kNullHandle) ZYNK::UnregisterFillFunction(handle);
  const EngineError remount = Remount();
  return e != zerr::kSuccess ? e : remount;
}

EngineError CPartitionBase::DriverControl155(void* request) {
  // Without the driver no compaction can run, so none is planned either.
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  if (!IsNtfs() || !IsRealMode()) return zerr::kSuccess;
  const std::uint8_t flags = request ? static_cast<const std::uint8_t*>(request)[160] & 3 : 3;
  return RunMaintenanceControl(this, [flags](IDriverVolume* volume, ZHandle message) {
    std::uint8_t in[8] = {};
    zbits::PutLE32(in, message);
    zbits::PutLE32(in + 4, flags);
    std::uint8_t report[20] = {};
    return volume->Control(kCtlCompactMft, in, sizeof in, report, sizeof report, nullptr);
  });
}

EngineError CPartitionBase::FsControl33(std::uint32_t* sectors, std::uint32_t* combined, std::uint32_t* neighbour) {
  // Only an HFS+ volume of a GPT disk shares its space this way.
  CHardDisk* disk = GetDisk();
  if (!IsHfsPlus() || !disk || !disk->IsGpt()) return zerr::kBadParameter;
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  CDriverRef volume(this);
  if (!volume) return GetLastError();
  std::uint8_t in[4] = {}, out[8] = {};
  std::uint32_t got = 0;
  ZRETURN_IF_ERROR(MapDriver(volume->Control(kCtlMinimumSize, in, 4, out, 8, &got)));
  CPartitionBase* next = GetNextPartition();
  if (next && next->IsFreeSpace()) next = next->GetNextPartition();
  if (!next || !(next->IsFat() || next->IsNtfs())) return zerr::kBadParameter;
  const std::uint64_t own = zbits::GetLE64(out) / 512;
  if (sectors) *sectors = static_cast<std::uint32_t>(own);
  // The room the neighbour's partition holds past its file system. An NTFS
  // volume keeps its boot sector's backup in the sector after the ones its
  // boot sector counts: that sector is no room.
  const std::uint64_t count = next->GetSectorCount();
  std::uint64_t used = std::min<std::uint64_t>(next->GetClusterCount(), count);
  if (next->IsNtfs() && used < count) ++used;
  const std::uint64_t spare = count - used;
  if (combined) *combined = static_cast<std::uint32_t>(GetSectorCount() + spare);
  if (neighbour) *neighbour = next->GetHandle();
  return zerr::kSuccess;
}

EngineError CPartitionBase::ResizeFsByDriver(std::uint64_t sectors) {
  // Only HFS+ has no engine of the core: its driver resizes it.
  if (!IsHfsPlus() || IsFreeSpace() || !IsFormatted()) return zerr::kInvalidOpcode;
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  const bool shrink = sectors < GetVolumeSectorCount();
  return RunMaintenanceControl(this, [sectors, shrink](IDriverVolume* volume, ZHandle message) {
    std::uint8_t in[16] = {};
    // Shrink: message, 0, size; grow: size, message, no surface check.
    if (shrink) {
      zbits::PutLE32(in, message);
      zbits::PutLE64(in + 8, sectors * 512);
    } else {
      zbits::PutLE64(in, sectors * 512);
      zbits::PutLE32(in + 8, message);
    }
    return volume->Control(shrink ? kCtlShrink : kCtlExtend, in, sizeof in, nullptr, 0, nullptr);
  });
}

// ---- boot files -----------------------------------------------------------------------------

EngineError CPartitionBase::WriteBootStat(const char* windowsFolder) {
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  std::string path = windowsFolder && windowsFolder[0] && windowsFolder[1] ? std::string(windowsFolder + 2)
                                                                            : std::string("/WINDOWS");
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += "bootstat.dat";
  // The boot-status flags are written also while a step is only planned.
  const bool planned = !IsRealMode();
  if (planned) EnterRealMode();
  EngineError e = zerr::kSuccess;
  {
    CDriverRef volume(this, true);
    static const std::uint8_t kClean[2] = {1, 1};
    e = volume ? MapDriver(volume->WriteAt(path.c_str(), 10, kClean, 2)) : GetLastError();
  }
  if (planned) LeaveRealMode();
  return e;
}

EngineError CPartitionBase::RefreshBootSectDosFile() {
  if (!HaveDriver()) return zerr::kSuccess;  // no driver: the file cannot be reached, the boot sector stands
  std::uint8_t boot[512];
  ZRETURN_IF_ERROR(ReadOwnSectors(0, 1, boot));
  EngineError e = zerr::kSuccess;
  {
    CDriverRef volume(this, true);
    std::uint8_t copy[512];
    std::uint32_t got = 0;
    if (volume && volume->ReadAt("/BOOTSECT.DOS", 0, copy, 512, &got) == 0 && got == 512) {
      // The saved boot sector takes the new volume's parameter block.
      std::memcpy(copy + 11, boot + 11, 51);
      e = MapDriver(volume->WriteAt("/BOOTSECT.DOS", 0, copy, 512));
    }
  }
  return e;
}
