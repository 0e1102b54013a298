#pragma once
// Mounts, drive-letter links and the kernel's view of the partitions.
//
// Partitions are named by a partition id: (disk index + 1) x 256 + the kernel's
// partition number. The kernel's files are read under the configured /proc and
// /dev roots (bio/BioEnv.h), so tests run on fixture trees.
#include <cstdint>
#include <string>
#include <vector>

#include "bio/BioErrors.h"

// The file-system names of mount(2) and /proc/filesystems, by the engine's
// file-system number (0..23).
extern const char* const FsKindNames[24];

// 1 when the kernel can mount that file system (after loading its module).
int IsFSMountable(unsigned fsIndex);
// Mounts a partition at dir: 0 or 65633; 69642 when dir is not an existing
// directory or is a system directory.
EngineError MountLinuxPartition(int partitionId, int fsIndex, const char* dir, unsigned flags,
                                const char* flagText);
// Unmounts dir, reading its flags and type first: 0, 65634 or 65571.
EngineError UmountLinuxPartition(const char* dir, int* flags, char* type, int typeSize);
// 1 when the partition was not mounted or has been unmounted (and is
// remembered), 0 when it has no device or could not be unmounted. An active
// swap area is turned off.
int UnmountPartition(int partitionId);
// Mounts a remembered partition again (a swap area is turned on again) and
// forgets it: 0, 65633, or 69638 when nothing is remembered.
EngineError RemountPartition(int partitionId);
// Where the partition is mounted ("" when it is not).
void GetPartitionMountPoint(int partitionId, char* out, int size);
// Where a mount holds any of the `count` sectors from `first` of a disk:
// found by the bytes the mount's source holds, so that a partition of an
// image file, which has no device node, is found mounted through a loop
// device over its range or over the whole image. "" when none does.
void GetDiskRangeMountPoint(int diskIndex, std::uint64_t first, std::uint64_t count, char* out, int size);
// Letter - 64 of the partition's drive link, or 256.
int GetPartitionDriveLetter(int partitionId);
int AddPartLink(const char* dir);
int RmPartLink(const char* dir);
int CheckLinks();
// The HAL daemon's init script, when the system has one.
int StopHalDaemon();
int StartHalDaemon();

struct PartitionSnapshotEntry {
  std::int32_t disk;         // disk index
  std::uint64_t start;       // first sector
  std::uint64_t length;      // sectors
  std::int32_t partitionId;  // (disk + 1) x 256 + partition number
  PartitionSnapshotEntry* next;
};
void SetPartitionSnapshot(const PartitionSnapshotEntry* head);
// Tells the kernel the new partitions of every disk, then keeps the list as
// the snapshot. 0, or 69643 when the kernel refused a change (its view is then
// stale until the next restart).
EngineError UpdateKernelPartitions(const PartitionSnapshotEntry* head);

// Free space in 512-byte sectors of the file system holding the path's folder.
std::uint64_t GetFreeSpc(const char* path);
// 0 local disk, 1 CD/DVD, 2 network, 3 cannot be asked; 69642 for a null argument.
EngineError GetMediaTypeByPath(const char* path, int* type);

// Frees the remembered mounts (CloseBlockDevices does).
void FreeSavedMounts();

namespace bio {

// One line of /proc/mounts or /etc/mtab, with the octal escapes (\040 ...) decoded.
struct MountEntry {
  std::string device;
  std::string dir;
  std::string type;
  std::string options;
  std::uint32_t flags = 0;  // from the options, see MountFlagsFromOptions
};
// The lines of a mount table with at least four fields.
std::vector<MountEntry> ParseMountTable(const std::string& text);
// The devices of /proc/swaps (the heading line is skipped).
std::vector<std::string> ParseSwaps(const std::string& text);
// 0xC0ED0000 plus ro 1, nosuid 2, nodev 4, noexec 8, sync 16, mand 64, noatime 1024.
std::uint32_t MountFlagsFromOptions(const std::string& options);

// A mount as the system made it, kept so that it can be made again the same
// way after the engine wrote to the device.
struct MountBack {
  std::string device;      // source device
  std::string dir;         // mount folder
  std::string type;        // as the mount table names it ("ext4", "fuseblk", "fuseblk.ntfs-3g")
  std::string options;     // the mount table's options
  std::string fuseHelper;  // the FUSE program serving it ("ntfs-3g"); "" for a kernel file system
};

// Whether a mount table type is served by a FUSE program ("fuse", "fuseblk",
// "fuse.X", "fuseblk.X").
bool IsFuseType(const std::string& type);
// The FUSE program of a mount: the subtype of a "fuse.X" or "fuseblk.X" type;
// for a "fuseblk" without one, the program of the file system found on the
// device (NTFS "ntfs-3g", exFAT "exfat-fuse"). "" when not known or when the
// name is not a plain program name.
std::string FuseHelperOf(const std::string& type, const std::string& device);
// The type of the mount of dir as /proc/self/mountinfo lists it (the last,
// topmost one), with its FUSE subtype if it has one; false when not listed.
bool FindMountInfo(const std::string& dir, std::string* type);
// mount(2) flags of mount table options; the file-system options that remain
// (without "rw", "ro" and the other flag words) go to data.
std::uint32_t KernelMountFlags(const std::string& options, std::string* data);
// The options handed back to a FUSE program: the mount table's, without those
// the kernel adds for its own use (user_id, group_id, blksize, max_read,
// rootmode, fd), which the programs compute themselves or refuse.
std::string FuseHelperOptions(const std::string& options);
// The argument vector that mounts m back through its FUSE program X:
// mount(8) with "-t X" when "mount.X" is there to serve it, else the program
// itself ("mount.X" or "X") in the helper calling form; without a known
// program, mount(8) finding the type itself. Empty when nothing is found or
// the device or folder is not an absolute path (it would read as an option).
std::vector<std::string> FuseMountCommand(const MountBack& m);
// Mounts m back as it was: mount(2) for a kernel file system, its FUSE
// program for a FUSE one (one retry after a second). 0 or 65633, logged.
EngineError MountBackAsItWas(const MountBack& m);

// The classic name of a devfs name (the part after "/dev/"), "" when none.
std::string ClassicDevfsName(const std::string& devfsName, unsigned major, unsigned minor);
// Whether two device paths name the same device (text, classic names, links).
bool IsSameDevice(const std::string& a, const std::string& b);

// Where a device is mounted: true with its folder, type and flags.
bool FindDeviceMount(const std::string& device, std::string* dir, std::string* type, std::uint32_t* flags);

// A folder that must never get a file system mounted over it.
bool IsSystemDirectory(const std::string& dir);

}  // namespace bio
