#pragma once
// What the files of the partition and disk archive actions share: the
// objects and archive files their requests name, the partition backup the
// disk backup builds on, and the disk archive's layout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/partition/PartitionArchive.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"

class CStep;
class CVObject;

namespace backup {

inline constexpr EngineError kBadParam = zerr::kBadParameter;
inline constexpr EngineError kTooSmall = zerr::kParamMemoryTooSmall;
inline constexpr std::uint32_t kHeaderVersion = 0x20001;
// "Invalid archive file".
inline constexpr EngineError kInvalidArchive = 65573;

// A handle at `handleAt` becomes the identity at `idAt`; then the object
// the identity names (null: none named; *why set when it named one badly).
CVObject* ResolveNamed(CStep* step, std::uint8_t* rec, std::size_t handleAt, std::size_t idAt, EngineError* why);

inline CHardDisk* AsDisk(CVObject* o) { return o && IsDiskObject(o) ? static_cast<CHardDisk*>(o) : nullptr; }

// A path of the host, or with a location a path of that partition's volume
// (a drive prefix dropped), reached through the driver.
std::string VolumePath(const char* path);
bool FileExists(const std::string& path, CPartitionBase* location = nullptr);
// Removes the volume files of an archive by their names (the first volume
// and its followers), for an archive too incomplete to be opened.
void RemoveVolumesByName(const char* path, CPartitionBase* location = nullptr);
// An archive already at the path is replaced only when its own password
// opens it: its volumes go first.
EngineError RemoveReplacedArchive(CStep* step, const char* path, const std::uint8_t* ref, const char* password,
                                  CPartitionBase* location = nullptr);
// Opens the archive a reference names with the password; with a location,
// a reference of a path names the file of that partition's volume.
EngineError OpenArchiveAt(CStep* step, const std::uint8_t* ref, const char* password, std::unique_ptr<CArchive>* out,
                          CVObject* location = nullptr);

// Holds a partition's device open for writing while archive files go into
// its volume or leave it (the system lets go of the volume meanwhile).
// Archives handed out that read the volume hold its device for reading
// only: they let go of it while it is held and open again after. An archive
// of the volume opened while it is held shares the device.
class CHeldLocation {
 public:
  CHeldLocation() = default;
  CHeldLocation(const CHeldLocation&) = delete;
  CHeldLocation& operator=(const CHeldLocation&) = delete;
  ~CHeldLocation();
  EngineError Hold(CPartitionBase* location);

 private:
  void Resume();
  CPartitionBase* m_held = nullptr;
  // The archives that let go of the volume, by handle, with how often each was open.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> m_paused;
};

// ---- the partition backup ----

// The header of a partition archive: kind 0, the partition's record, five
// empty reference slots and the request's extra data.
std::vector<std::uint8_t> BuildHeader(const std::uint8_t* rec, std::uint32_t length, const PartitionRecord& object,
                                      bool sectorImage, bool hasPassword, std::uint32_t blockSectors);
// Unformatted and unknown file systems are imaged sector by sector.
bool NeedsSectorImage(CPartitionBase* p, std::uint32_t flags);
// The archive at the path the record's base offset names, opened with the
// request's password.
EngineError OpenArchiveAtBasePath(CStep* step, const std::uint8_t* rec, std::uint32_t length, const char* password,
                                  std::unique_ptr<CArchive>* out);
// The base archive of an incremental backup, by the path at the record's
// base offset and with the request's password, open for random reads.
EngineError OpenBaseArchive(CStep* step, const std::uint8_t* rec, std::uint32_t length, const char* password,
                            std::unique_ptr<CArchive>* out);
// The archive of one partition, written in real mode; an increment of
// `base` when one is given.
EngineError WriteBackup(CStep* step, CPartitionBase* source, const std::uint8_t* rec, std::uint32_t length,
                        const char* password, CArchive* base, const std::string& exclusions, bool discMember,
                        CPartitionBase* location = nullptr);
// A backup of a disk: the request is checked in both modes, written in real mode.
EngineError DiskBackupAction(CStep* step, CHardDisk* disk, std::uint8_t* rec, std::uint32_t declared,
                             const char* password);
// A counting run (flag 0x80000): what a backup of the object would store,
// written to 718; nothing is written to any file.
EngineError CountingRun(CStep* step, CVObject* object, std::uint8_t* rec, std::uint32_t declared,
                        const char* password);
// The predicted archive size of one partition (an increment's when a base
// ready for random reads is given).
std::uint64_t EstimatePartitionBytes(CStep* step, CPartitionBase* source, std::uint8_t level, std::uint8_t mode,
                                     std::uint32_t blockSectors, trannic::CHDArchive* base = nullptr,
                                     bool baseSectorImage = false);

// ---- disk archives ----

// A disk archive holds the disk's record and the records of its partitions
// (the extended partition's own record before its logical ones) in its
// handle area; its data records are the disk's first sectors (the MBR,
// the first track, the partition tables) at their absolute places. A
// whole-disk archive also names one partition archive per volume, written
// by the partition backup beside it.
inline constexpr std::uint8_t kDiskArchiveWhole = 3, kDiskArchiveMbr = 6, kDiskArchiveFirstTrack = 7,
                              kDiskArchiveLayout = 10;
inline constexpr std::size_t kDiskRecordBytes = 373;
// The roles of a whole-disk archive's references: a volume's archive, the
// free space's.
inline constexpr std::uint8_t kReferenceRolePartition = 4, kReferenceRoleFreeSpace = 11;
// A GPT entry array is read only up to this many entries of at most 1 KiB
// each.
inline constexpr std::uint32_t kMaxGptEntries = 4096, kMaxGptEntryBytes = 1024;
inline constexpr EngineError kDiskInUse = merr::kUnmountFailed;                 // 69643
inline constexpr EngineError kDynamicLayout = merr::kNotADisk;                  // 69641
inline constexpr char kGptTypeTable[4] = {'G', 'P', 'T', 'T'};

using SectorRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // [first, past), sorted

// The volume archives of an incremental disk backup's base (a whole-disk
// archive), each by the place and size of its archived partition.
struct BaseVolume {
  std::uint32_t first = 0, sectors = 0;
  std::string path;
};
EngineError DiskBaseVolumes(CStep* step, const std::uint8_t* rec, std::uint32_t length, const char* password,
                            std::vector<BaseVolume>* out);
// The base volume archived from the same place with the same size, or null.
const BaseVolume* MatchBase(const std::vector<BaseVolume>& bases, std::uint32_t first, std::uint32_t sectors);
// A volume's backup request of a disk backup: the disk's request with the
// volume's path and, for an increment, its base's path behind it.
std::vector<std::uint8_t> VolumeRequest(const std::uint8_t* rec, std::uint32_t flags, const std::string& path,
                                        const BaseVolume* base);
// The record a volume of a disk is archived under.
EngineError ArchivedRecordOf(CPartitionBase* p, PartitionRecord* r);

// The runs of sectors a layout backup keeps ([first, count)).
EngineError LayoutRuns(CHardDisk* disk, std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs);
// The hidden backup partition a disk operation leaves where it is, or null.
CPartitionBase* KeptVorlane(CHardDisk* disk);
// The partitions a whole-disk archive holds, in on-disk order.
std::vector<CPartitionBase*> ArchivedPartitions(CHardDisk* disk);
// The header of a disk archive of the kind: the disk's record and
// signature, the partitions' records (and their type GUIDs behind a record
// of 0xFF), the references to the volumes' archives and the request's extra
// data.
EngineError BuildDiskHeader(CHardDisk* disk, const std::uint8_t* rec, std::uint32_t length, std::uint8_t kind,
                            bool sectorImage, bool hasPassword, std::uint32_t blockSectors,
                            const std::vector<PartitionRecord>& records,
                            const std::vector<std::vector<std::uint8_t>>& refs,
                            const std::vector<std::uint8_t>& typeGuids, std::vector<std::uint8_t>* out,
                            bool onDiscs = false);
// The archive's volumes in header order (the logical ones of the extended
// partition's box in place of the box).
std::vector<CArchive*> FlattenChildren(CArchive** top, std::uint32_t count);

}  // namespace backup
