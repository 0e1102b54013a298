#pragma once
// The record of one restore and the steps the partition, dynamic-volume and
// disk restores share: the archive opened, its records checked and written
// with the volume's identifying sectors held back, the partition placed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backup/partition/PartitionArchiveInternal.h"

struct PendingOp;
namespace ZYNK {
class CRWBlock;
}

namespace backup {

// A restore writes its data with the volume's identifying sectors held
// back: the first ones (boot sector, superblock) and the last ones (a
// backup boot sector, which a volume formatted anew may keep anywhere in
// its last cluster). They are zeroed before the first data write and
// written only after everything else, so a restore cut short never leaves
// a volume that looks whole. A partition of no more sectors than that is
// not restored.
inline constexpr std::uint32_t kHeldHead = 16, kHeldTail = 128;

struct RestoreJob {
  CStep* step = nullptr;
  std::uint8_t* rec = nullptr;
  CPartitionBase* target = nullptr;
  std::unique_ptr<CArchive> own;
  CArchive* archive = nullptr;
  std::uint64_t archivedSectors = 0, usedSectors = 0;
  // The sectors a pass over the records reads (an increment's and its
  // base's), once a pass has counted them; 0: not counted yet.
  std::uint64_t recordSectors = 0;
  // The share of the operation's progress the passes over the records
  // take: a check pass and the pass that writes in one restore each take
  // half of it, so the figure runs from 0 to 100 once.
  float progressStart = 0, progressShare = 100;
  // A restore into free space takes its table entry only after its data:
  // the mark stays through the table writes (its stage says the data is
  // whole) and the placement removes it after the last of them.
  bool markUntilTable = false;
  // A check pass before the writing: the first half of the share, then
  // the second.
  void HalveProgress() { progressShare /= 2; }
  void NextProgressHalf() { progressStart += progressShare; }
};

// Where a restore that is not in place puts the partition: in a free space
// of the disk (the primary area or inside the extended partition, where it
// becomes a logical one), in the space a target partition leaves once
// deleted (with its free neighbours), or with kRestoreAsIs exactly on the
// range from "NewStart", the volumes it overlaps deleted first. A
// re-created partition keeps its old start; else it goes at "NewStart" when
// it fits there, else at the space's aligned start. "NewSize" sectors (the
// target's own when it is smaller than archived and none fits), filled by
// copying files when that is fewer than archived but enough for the data.
// A logical archived partition with kRestoreAsIs (or settings byte 38 bit
// 0x04) placed in the primary area goes into a new extended partition
// that starts at least 1 MiB before it.
struct Placement {
  std::uint32_t start = 0, size = 0;
  bool byFiles = false;
  bool clearRange = false;
  std::uint32_t extendedStart = 0, extendedSize = 0;
  // The extended partition's new bounds (growLast 0: they stay), or its
  // removal once the range's volumes left it empty. A range that crosses
  // its start or its end for a primary partition shrinks it to the
  // logical partitions it keeps (shrinkLast 0: no shrink).
  std::uint32_t growFirst = 0, growLast = 0;
  std::uint32_t shrinkFirst = 0, shrinkLast = 0;
  bool dropExtended = false;
  std::uint32_t needed = 0;  // the data's sectors, the least a file copy takes
  // A whole-disk restore: exactly this range of this disk (a logical one
  // inside the extended partition), whatever the model's cylinder bounds.
  CHardDisk* exactOn = nullptr;
  bool logical = false;
  // The archive is a dynamic volume's, going into a basic partition: its
  // table type follows the file system restored into it.
  bool fromDynamic = false;
};

// How a restored partition's flags were before the restore (see
// SetRestoredVisibility).
struct Before {
  bool recreated = false, hidden = false, active = false;
  bool keep = false;  // a partition of a whole-disk restore keeps its archived flags
};

// The archive of a restore onto a partition or (diskArchive) a disk.
EngineError OpenRestoreArchive(RestoreJob* job, std::uint32_t length, const char* password, bool diskArchive = false);
// The mark of a restore being written, durable before the target is
// touched and removed only once the restore is complete.
// The stage (kRestoreWriting*) and the failure the restore ended with (0
// while it runs) go with it.
EngineError WriteRestoreMark(CPartitionBase* target, const char* archiveName,
                             std::uint32_t stage = kRestoreWritingData, EngineError result = 0);
EngineError RemoveRestoreMark(CPartitionBase* target);
EngineError SyncTarget(CPartitionBase* target);
// Reads every record of the archive (each is checked as it is read) and
// checks that it lies inside the archived partition and the target; with
// a device, stores it there too.
EngineError PassOverRecords(RestoreJob* job, ZYNK::CRWBlock* held);
// Rewinds the archive for a second ordered pass.
EngineError Reopen(CArchive* a);
// The data records of the archive onto the target.
EngineError WriteRestoreData(RestoreJob* job);
// The archive's volume copied file by file onto the target, formatted anew.
EngineError WriteRestoreFiles(RestoreJob* job);
// Where a restore that is not in place puts the partition.
EngineError PlanPlacement(const RestoreJob& job, Placement* out);
// The Windows loaders that booted from the partition about to be
// overwritten go from every BCD store (real mode only).
void DropBootEntriesOf(RestoreJob* job, CPartitionBase* partition);
EngineError SetRestoredVisibility(RestoreJob* job, bool made, const Before& before);
// Creates the partition of the placement and restores its data.
EngineError RestoreIntoPlacement(RestoreJob* job, const Placement& place);
// The queued copy of a restore names the archive by its reference, never
// by handle, and its password by a token.
EngineError QueueRestoreCopy(RestoreJob* job, PendingOp* op, const char* password);
// The archive into an existing volume of a dynamic disk.
EngineError RestoreOntoDynamic(RestoreJob* job, std::int32_t code, PendingOp* op, const char* password);
// A restore onto a disk: the whole disk, its MBR, its first track or its
// partition tables, as the request or else the archive says.
EngineError DiskRestoreAction(RestoreJob* job, CHardDisk* disk, std::int32_t code, std::uint32_t length,
                              const char* password, PendingOp* op);

// ---- disk archives restored ----

// The data records of a disk archive, each onto its own sectors of the
// disk, clipped at its end (and at `limit`); with keepTable the current
// partition table and signature stay in sector 0.
EngineError WriteDiskRecords(CHardDisk* disk, CArchive* a, bool keepTable, bool write, std::uint64_t limit = ~0ull,
                             const SectorRuns* keepOut = nullptr);
// The sizes a restore job takes from its archive's object record.
void TakeArchivedSizes(RestoreJob* job);
// The progress of a restore of several volumes (a whole disk): a pass over
// a volume's records takes the share its data holds of all the volumes',
// every volume's first pass (the check) before the second (the writing),
// so that the operation's figure runs from 0 to 100 once; what else the
// restore does meanwhile (a volume grown to its new size) does not move
// it back.
class CVolumeShares {
 public:
  CVolumeShares(const std::vector<CArchive*>& volumes, int passes);
  // The job's share: `volume`'s pass `pass` (from 0).
  void Place(RestoreJob* job, std::size_t volume, int pass) const;

 private:
  std::vector<double> m_before;  // the data of the volumes before each one
  std::vector<double> m_data;
  double m_total = 0;
  int m_passes;
};
// The free-space archive a sector-by-sector disk archive names, opened
// and its records checked (then closed); none: no archive and success.
EngineError CheckFreeSpaceArchive(RestoreJob* job, CHardDisk* disk, const std::vector<std::uint8_t>& header,
                                  std::unique_ptr<CArchive>* freeSpace);
// The sectors a first track may be written to.
std::uint64_t FirstTrackRoom(CHardDisk* disk);
// A dynamic disk's own sectors a restore leaves as the disk has them.
EngineError LdmKeptRuns(CHardDisk* disk, SectorRuns* keep);
// The volume GUIDs of a whole-disk archive of a dynamic disk (one per
// partition record, `records` of them); null for any other disk archive.
const std::uint8_t* ArchivedVolumeGuids(const std::vector<std::uint8_t>& header, std::size_t* records);
// A whole-disk archive of a dynamic disk back onto a dynamic disk.
EngineError RestoreDynamicDisk(RestoreJob* job, CHardDisk* disk, const std::vector<std::uint8_t>& header, bool write);

}  // namespace backup
