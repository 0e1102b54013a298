// The Windows references of the installations on one partition, brought in
// line with a partition's new identity: the SYSTEM hives' drive letters and
// volume keys, and the loaders of the partition's BCD store.
#include <memory>

#include "engine/model/PartitionBase.h"
#include "winboot/BcdStore.h"
#include "winboot/RegArcFile.h"
#include "winboot/WinInstall.h"
#include "winboot/WinReferences.h"
#include "winboot/WinVolume.h"

namespace {

bool IdentityChanged(const PartMoveRecord& r) {
  return r.oldSignature != r.newSignature || r.oldOffset != r.newOffset;
}

// Runs work on the SYSTEM hive of each installation of the partition that
// has a Windows folder, in list order; true when any run answered true.
template <typename Work>
bool ForEachSystemHive(const CWinInstallList& list, CPartitionBase* partition, Work work) {
  if (!partition) return false;
  std::unique_ptr<IWinVolume> volume;
  bool any = false;
  for (const WinInstallInfo& r : list.Records()) {
    if (!r.hasWindowsFolder || !SamePartition(r, partition)) continue;
    if (!volume) volume = OpenWritableWinVolume(partition);
    if (!volume) return false;
    CRegArcFile file;
    const std::string folder(r.folder, strnlen(r.folder, sizeof r.folder));
    if (file.Open(volume.get(), SystemHivePath(folder)) != zerr::kSuccess) continue;
    any = work(&file) || any;
  }
  return any;
}

}  // namespace

bool FixMountedDevices(const CWinInstallList& list, CPartitionBase* partition, const PartMoveRecord* move,
                       const std::vector<PartIdRecord>* ids) {
  if (ids ? false : !move || move->gpt != 0 || (!IdentityChanged(*move) && move->oldLength == move->newLength))
    return false;
  return ForEachSystemHive(list, partition,
                           [&](IRegHiveFile* file) { return FixMountedDevicesInHive(file, ids ? nullptr : move, ids); });
}

bool FixMountedDevicesForMoves(const CWinInstallList& list, CPartitionBase* partition,
                               const std::vector<PartMoveRecord>& moves) {
  return ForEachSystemHive(list, partition,
                           [&](IRegHiveFile* file) { return FixMountedDevicesInHive(file, moves, nullptr); });
}

bool FixBcdOfPartitionForMoves(const CWinInstallList& list, CPartitionBase* partition,
                               const std::vector<PartMoveRecord>& moves) {
  std::vector<BcdMbrMove> table;
  for (const PartMoveRecord& m : moves)
    if (IdentityChanged(m)) table.push_back({m.oldSignature, m.newSignature, m.oldOffset, m.newOffset});
  if (table.empty() || !FindBcdOnPartition(list, partition)) return false;
  std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(partition);
  CRegArcFile file;
  if (!volume || file.Open(volume.get(), kBcdStorePath) != zerr::kSuccess) return false;
  std::uint32_t count = 0;
  return BcdRewriteMbrDevices(&file, table, &count) == zerr::kSuccess && count > 0;
}

bool RepairVolumeClassKeysOfPartition(const CWinInstallList& list, CPartitionBase* partition) {
  return ForEachSystemHive(list, partition, [](IRegHiveFile* file) { return RepairVolumeClassKeysInHive(file); });
}

bool FixBcdOfPartition(const CWinInstallList& list, CPartitionBase* partition, const PartMoveRecord* record,
                       const BcdFixMode& mode) {
  if (!mode.purge && (!record || (!mode.add && !IdentityChanged(*record)))) return false;
  if (!FindBcdOnPartition(list, partition)) return false;
  std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(partition);
  CRegArcFile file;
  if (!volume || file.Open(volume.get(), kBcdStorePath) != zerr::kSuccess) return false;
  if (mode.purge) return PurgeVanishedBcdEntriesInStore(&file, mode.purge);
  if (mode.remove) return BcdRemoveMbrEntries(&file, record->newSignature, record->newOffset) == zerr::kSuccess;
  if ((!mode.add || mode.replaceInAdd) && IdentityChanged(*record)) {
    std::uint32_t count = 0, second = 0;
    return BcdRewriteMbrDevice(&file, record->oldSignature, record->newSignature, record->oldOffset,
                               record->newOffset, &count, &second) == zerr::kSuccess &&
           count > 0;
  }
  if (!mode.add) return false;
  bool found = false;
  if (BcdCountMbrEntries(&file, record->newSignature, record->newOffset, &found) != zerr::kSuccess || found)
    return false;
  return BcdAddMbrEntry(&file, record->newSignature, record->newOffset, mode.kind) == zerr::kSuccess;
}
