#include "winboot/BootFixers.h"

#include <cstring>
#include <utility>

#include "winboot/SidChanger.h"
#include "winboot/UniversalRestore.h"
#include "engine/model/BootConfig.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "winboot/BcdStore.h"
#include "winboot/BootIniMap.h"
#include "winboot/WinInstall.h"
#include "winboot/WinVersion.h"

namespace {

constexpr std::uint32_t kHivesMessage = 652, kBcdMessage = 653;
constexpr std::uint32_t kVistaOrLater = 0x3FFF;  // version bits above it
constexpr std::uint32_t kServer2008Only = 0x8000;

template <typename Visit>
void ForEachDisk(CPc* pc, Visit visit) {
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o))
    if (IsDiskObject(o)) visit(static_cast<CHardDisk*>(o));
}

template <typename Visit>
void ForEachVolume(CHardDisk* disk, Visit visit) {
  for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p; p = disk->GetNextVolumePartition(p)) visit(p);
}

std::uint64_t Bytes(std::uint64_t sectors) { return sectors * 512; }

// The installations of the computer, or none outside real mode.
bool Scan(CPc* pc, CWinInstallList* list) {
  return pc && IsRealMode() && list->ScanAll(pc, false, false) != 0;
}

void Log(std::uint32_t message, CHardDisk* disk, bool changed) {
  if (changed) CallLogMessage(message, disk->GetIndex());
}

// Every disk's partitions with the record in one mode; 653 per disk whose
// store changed.
void FixBcdEverywhere(CPc* pc, const CWinInstallList& list, const PartMoveRecord& r, const BcdFixMode& mode) {
  ForEachDisk(pc, [&](CHardDisk* disk) {
    bool changed = false;
    ForEachVolume(disk, [&](CPartitionBase* p) { changed = FixBcdOfPartition(list, p, &r, mode) || changed; });
    Log(kBcdMessage, disk, changed);
  });
}

void FixLettersEverywhere(CPc* pc, const CWinInstallList& list, const PartMoveRecord* move,
                          const std::vector<PartIdRecord>* ids) {
  ForEachDisk(pc, [&](CHardDisk* disk) {
    bool changed = false;
    ForEachVolume(disk, [&](CPartitionBase* p) { changed = FixMountedDevices(list, p, move, ids) || changed; });
    Log(kHivesMessage, disk, changed);
  });
}

// The kind of loader a Vista-or-later installation's bits call for.
std::uint32_t LoaderKind(std::uint32_t bits) { return bits == kServer2008Only ? bcd::kServer2008 : bcd::kVista; }

bool CheckBootIniFiles(CHardDisk* disk, bool* corrected) {
  CBootIniMap map;
  *corrected = map.Scan(disk) == 0 && map.Correct();
  return true;
}

}  // namespace

void RemoveBcdEntriesOfPartition(CPc* pc, std::uint32_t signature, std::uint32_t firstSector) {
  CWinInstallList list;
  if (!Scan(pc, &list)) return;
  PartMoveRecord r{};
  r.newSignature = signature;
  r.newOffset = Bytes(firstSector);
  BcdFixMode mode;
  mode.remove = true;
  FixBcdEverywhere(pc, list, r, mode);
}

void FixBootConfigForDiskRelayout(CPc* pc, std::uint32_t oldSignature, const std::vector<PartIdRecord>& volumes,
                                  CHardDisk* disk) {
  if (!disk || disk->IsDynamic()) return;
  CWinInstallList list;
  if (!Scan(pc, &list)) return;
  const std::uint32_t signature = ReadDiskSignature(disk);
  std::vector<PartIdRecord> now;
  std::size_t i = 0;
  ForEachVolume(disk, [&](CPartitionBase* p) {
    if (i >= volumes.size()) return;
    PartIdRecord r = volumes[i++];
    r.signature = signature;
    r.offset = Bytes(p->GetFirstSector());
    r.length = Bytes(p->GetSectorCount());
    now.push_back(r);
  });
  if (!now.empty()) FixLettersEverywhere(pc, list, nullptr, &now);
  PartMoveRecord r{};
  r.oldSignature = oldSignature;
  r.newSignature = signature;
  BcdFixMode mode;
  mode.remove = true;
  i = 0;
  ForEachVolume(disk, [&](CPartitionBase* p) {
    if (i >= volumes.size()) return;
    r.oldOffset = volumes[i++].offset;
    r.newOffset = Bytes(p->GetFirstSector());
    FixBcdEverywhere(pc, list, r, mode);
  });
}

void FixBootConfigForMovedPartition(CPc* pc, std::uint32_t oldFirstSector, std::uint32_t oldSectorCount,
                                    CPartitionBase* partition) {
  CHardDisk* disk = partition ? partition->GetDisk() : nullptr;
  if (!disk || disk->IsDynamic()) return;
  CWinInstallList list;
  if (!Scan(pc, &list)) return;
  PartMoveRecord r{};
  r.oldSignature = r.newSignature = ReadDiskSignature(disk);
  r.oldOffset = Bytes(oldFirstSector);
  r.oldLength = Bytes(oldSectorCount);
  r.newOffset = Bytes(partition->GetFirstSector());
  r.newLength = Bytes(partition->GetSectorCount());
  FixLettersEverywhere(pc, list, &r, nullptr);
  FixBcdEverywhere(pc, list, r, BcdFixMode{});
}

void FixBootConfigForPartitionMoves(CPc* pc, std::uint32_t oldSignature, std::vector<PartMoveRecord> moves,
                                    CHardDisk* disk) {
  if (!disk) return;
  CWinInstallList list;
  if (!Scan(pc, &list)) return;
  ForEachVolume(disk, [&](CPartitionBase* p) {
    for (PartMoveRecord& m : moves) {
      if (m.newOffset != Bytes(p->GetFirstSector())) continue;
      m.newLength = Bytes(p->GetSectorCount());
      break;
    }
  });
  const std::uint32_t signature = ReadDiskSignature(disk);
  for (PartMoveRecord& m : moves) {
    m.gpt = 0;
    m.oldSignature = oldSignature;
    m.newSignature = signature;
  }
  // All the moves at once: a partition moved into the place another left
  // takes only its own references.
  bool letters = false, stores = false;
  ForEachVolume(disk, [&](CPartitionBase* p) {
    if (!disk->IsDynamic() && !disk->IsGpt()) letters = FixMountedDevicesForMoves(list, p, moves) || letters;
    if (!disk->IsDynamic()) stores = FixBcdOfPartitionForMoves(list, p, moves) || stores;
  });
  Log(kHivesMessage, disk, letters);
  Log(kBcdMessage, disk, stores);
}

void FixBootConfigForDiskCopy(CPc* pc, CHardDisk* source, CHardDisk* target) {
  if (!source || !target) return;
  CWinInstallList list;
  if (!Scan(pc, &list)) return;
  std::vector<PartMoveRecord> moves;
  CPartitionBase* s = source->GetNextVolumePartition(nullptr);
  CPartitionBase* t = target->GetNextVolumePartition(nullptr);
  for (; s && t; s = source->GetNextVolumePartition(s), t = target->GetNextVolumePartition(t)) {
    PartMoveRecord r{};
    r.oldSignature = ReadDiskSignature(source);
    r.newSignature = ReadDiskSignature(target);
    r.oldOffset = Bytes(s->GetFirstSector());
    r.oldLength = Bytes(s->GetSectorCount());
    r.newOffset = Bytes(t->GetFirstSector());
    r.newLength = Bytes(t->GetSectorCount());
    moves.push_back(r);
  }
  bool letters = false, stores = false;
  ForEachVolume(target, [&](CPartitionBase* holder) {
    if (!target->IsDynamic() && !target->IsGpt()) letters = FixMountedDevicesForMoves(list, holder, moves) || letters;
    if (!target->IsDynamic()) stores = FixBcdOfPartitionForMoves(list, holder, moves) || stores;
  });
  Log(kHivesMessage, target, letters);
  Log(kBcdMessage, target, stores);
}

void FixBootConfigForCopiedPartition(CPc* pc, std::uint32_t oldSignature, std::uint32_t oldFirstSector,
                                     std::uint32_t oldSectorCount, CPartitionBase* partition, bool otherDisk,
                                     bool restore, bool skipLetters) {
  CHardDisk* disk = partition ? partition->GetDisk() : nullptr;
  if (!disk || disk->IsDynamic()) return;
  CWinInstallList list;
  if (!Scan(pc, &list)) return;
  PartMoveRecord r{};
  r.oldSignature = oldSignature;
  r.oldOffset = Bytes(oldFirstSector);
  r.oldLength = Bytes(oldSectorCount);
  r.newSignature = ReadDiskSignature(disk);
  r.newOffset = Bytes(partition->GetFirstSector());
  r.newLength = Bytes(partition->GetSectorCount());
  if (!skipLetters) Log(kHivesMessage, disk, FixMountedDevices(list, partition, &r, nullptr));
  // Only a Vista-or-later copy needs a loader of its own in the stores.
  const std::uint32_t bits = GetWindowsVersionFlags(partition, nullptr);
  if (bits <= kVistaOrLater) return;
  BcdFixMode mode;
  mode.add = true;
  mode.kind = LoaderKind(bits);
  const bool allDisks = otherDisk || skipLetters;
  ForEachDisk(pc, [&](CHardDisk* d) {
    if (!allDisks && d != disk) return;
    bool changed = false;
    ForEachVolume(d, [&](CPartitionBase* p) {
      mode.replaceInAdd = otherDisk ? d == disk : restore && p == partition;
      changed = FixBcdOfPartition(list, p, &r, mode) || changed;
    });
    Log(kBcdMessage, d, changed);
  });
}

bool CorrectBcd(CPc* pc, CHardDisk* disk) {
  if (!pc || !IsRealMode()) return false;
  if (disk) {
    (void)disk->EnsureDiskSignature();
  } else {
    ForEachDisk(pc, [](CHardDisk* d) { (void)d->EnsureDiskSignature(); });
  }
  CWinInstallList list;
  if ((disk ? list.ScanDisk(disk, false, true) : list.ScanAll(pc, false, true)) == 0) return false;
  bool any = false;
  ForEachDisk(pc, [&](CHardDisk* q) {
    if (disk && q != disk) return;
    bool changed = false;
    ForEachVolume(q, [&](CPartitionBase* store) {
      if (!FindBcdOnPartition(list, store)) return;
      BcdFixMode purge;
      purge.purge = pc;
      changed = FixBcdOfPartition(list, store, nullptr, purge) || changed;
      ForEachDisk(pc, [&](CHardDisk* d) {
        if (disk && d != disk) return;
        const std::uint32_t signature = ReadDiskSignature(d);
        ForEachVolume(d, [&](CPartitionBase* x) {
          std::uint32_t bits = 0;
          if (!FindWindowsOnPartition(list, x, &bits) || bits <= kVistaOrLater) return;
          PartMoveRecord r{};
          r.newSignature = signature;
          r.newOffset = Bytes(x->GetFirstSector());
          BcdFixMode add;
          add.add = true;
          add.kind = LoaderKind(bits);
          changed = FixBcdOfPartition(list, store, &r, add) || changed;
        });
      });
    });
    Log(kBcdMessage, q, changed);
    any = any || changed;
  });
  return any;
}

bool RepairVolumeClassKeys(CPc* pc) {
  CWinInstallList list;
  if (!Scan(pc, &list)) return false;
  bool changed = false;
  ForEachDisk(pc, [&](CHardDisk* disk) {
    ForEachVolume(disk, [&](CPartitionBase* p) { changed = RepairVolumeClassKeysOfPartition(list, p) || changed; });
  });
  return changed;
}

void RegisterBootConfigFixers() {
  BootConfigFixers fixers;
  fixers.removeBcdEntriesOfPartition = RemoveBcdEntriesOfPartition;
  fixers.fixMovedPartition = FixBootConfigForMovedPartition;
  fixers.fixCopiedPartition = FixBootConfigForCopiedPartition;
  fixers.fixDiskCopy = FixBootConfigForDiskCopy;
  fixers.fixPartitionMoves = [](CPc* pc, std::uint32_t oldSignature, const std::vector<PartitionMove>& moves,
                                CHardDisk* disk) {
    std::vector<PartMoveRecord> records;
    for (const PartitionMove& m : moves) {
      PartMoveRecord r{};
      r.oldOffset = Bytes(m.oldFirstSector);
      r.oldLength = Bytes(m.oldSectorCount);
      r.newOffset = Bytes(m.newFirstSector);
      r.newLength = Bytes(m.newSectorCount);
      records.push_back(r);
    }
    FixBootConfigForPartitionMoves(pc, oldSignature, std::move(records), disk);
  };
  fixers.fixDiskRelayout = [](CPc* pc, std::uint32_t oldSignature, const std::vector<RelayoutVolume>& volumes,
                              CHardDisk* disk) {
    std::vector<PartIdRecord> records;
    for (const RelayoutVolume& v : volumes) {
      PartIdRecord r{};
      std::memcpy(r.volumeGuid, v.guid, 16);
      r.offset = v.oldOffset;
      records.push_back(r);
    }
    FixBootConfigForDiskRelayout(pc, oldSignature, records, disk);
  };
  fixers.correctBcd = CorrectBcd;
  fixers.repairVolumeClassKeys = RepairVolumeClassKeys;
  fixers.scanInstallations = [](CPc* pc, bool server, bool version, std::vector<std::uint8_t>* records) {
    CWinInstallList list;
    list.ScanAll(pc, server, version);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(list.Records().data());
    records->insert(records->end(), bytes, bytes + list.Records().size() * sizeof(WinInstallInfo));
  };
  fixers.changeSid = [](CPartitionBase* partition, const char* options) -> std::uint32_t {
    return ChangeSidOfPartition(partition, options ? options : "");
  };
  fixers.changeDiskSid = [](CHardDisk* disk, const char* options) -> std::uint32_t {
    return ChangeSidOfDisk(disk, options ? options : "");
  };
  fixers.adaptToNewHardware = [](CPartitionBase* partition) -> std::uint32_t {
    UniversalRestoreRequest request;
    request.options = {1, 0};
    return UniversalRestorePartition(partition, request);
  };
  SetBootConfigFixers(&fixers);
  SetBootIniCheckHook([](CHardDisk* disk, bool* corrected) -> EngineError {
    (void)CheckBootIniFiles(disk, corrected);
    return zerr::kSuccess;
  });
}

void UnregisterBootConfigFixers() {
  SetBootConfigFixers(nullptr);
  SetBootIniCheckHook(nullptr);
}
