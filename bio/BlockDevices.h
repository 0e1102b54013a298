#pragma once
// The block-device layer: the table of the machine's disks (drive numbers
// 0x80 + index in discovery order) and absolute / partition-relative sector
// transfers of 512-byte sectors.
//
//   InitBlockDevices(127);
//   DriveParams dp;
//   if (GetDriveParameters(0x80, &dp, 0) == 0) AbsRW(0, &dp, 0, 1, sector0);
//   CloseBlockDevices();
//
// Discovery takes its disks from the current disk source (bio/DiskDevice.h):
// with ZDISK_IMAGES set, only those image files are disks.
#include <cstdint>
#include <string>
#include <vector>

#include "bio/BioErrors.h"
#include "bio/BioRecords.h"

// AbsRW flags.
namespace bio {
inline constexpr std::uint32_t kAbsWrite = 0x01;
inline constexpr std::uint32_t kAbsRetry = 0x04;   // retry sector by sector after a failed run
inline constexpr std::uint32_t kAbsVerify = 0x08;  // with kAbsWrite: read back and compare
// GetDriveParameters flags.
inline constexpr std::uint32_t kGdpNoCopy = 0x04;
inline constexpr std::uint32_t kGdpDeviceSize = 0x10;
// TestDiskPerformance flags.
inline constexpr std::uint32_t kPerfReads = 0x01;
inline constexpr std::uint32_t kPerfWrites = 0x02;
inline constexpr std::uint32_t kPerfSkipReadPass = 0x04;
inline constexpr std::uint32_t kQuestionCancel = 3;  // CallCritAns question: confirm cancellation
}  // namespace bio

// Discovers disks and CD/DVD drives, allocates the verify buffer of
// verifySectors sectors, installs the SIGINT/SIGQUIT handlers. Returns 0.
EngineError InitBlockDevices(std::uint32_t verifySectors);
namespace bio {
// A disk of a fixed list (ZDISK_IMAGES) that the last discovery left out,
// and why: missing, empty, shorter than a sector, or unreadable.
struct UnservedDisk {
  std::string path;
  std::string reason;
  bool operator==(const UnservedDisk&) const = default;
};
// The left-out disks in list order. Each one shifts the drive numbers of the
// disks after it.
const std::vector<UnservedDisk>& UnservedDisks();
}  // namespace bio
// Closes every disk, frees the verify buffer, restores the signal handlers.
void CloseBlockDevices();

// Copies a disk's record; 65553 for a drive the layer does not have. Flags:
// kGdpNoCopy answers 0 at once; kGdpDeviceSize puts the device size (all 64
// bits) in place of the CHS total.
EngineError GetDriveParameters(int driveNumber, DriveParams* out, std::uint32_t flags);

// Reads or writes count sectors at an absolute sector of the disk named by the
// record's drive number. 0, 1 (no such disk), 128 (I/O error), 65681 (cancelled)
// or 65562 (no memory to verify a write).
EngineError AbsRW(std::uint32_t flags, const DriveParams* drive, std::uint64_t firstSector,
                  std::uint32_t count, void* buffer);
// Writes count sectors at an absolute sector, every byte of them `byte`
// (flags as AbsRW's). On a drive with kIoNoFlush and no verify the device
// may go on writing after the call: the drive's next SyncDrive waits for
// it and answers its error. Same answers as AbsRW.
EngineError AbsFill(std::uint32_t flags, const DriveParams* drive, std::uint64_t firstSector, std::uint64_t count,
                    std::uint8_t byte);
// Sectors relative to a partition, through its own device node; partitionId =
// (disk index + 1) x 256 + partition number. 0, 1 (no device) or 128.
EngineError SysRW(std::uint32_t flags, int partitionId, std::uint32_t firstSector,
                  std::uint32_t count, void* buffer);

// The error callback: once per failed run (code 128, count = run length) and,
// while retrying, once per sector (count 1, code 0 or 128). A non-zero answer on
// the first call asks for the sector-by-sector retry. The sector is the full
// 64-bit sector number.
using DiskErrorFunc = int (*)(int diskIndex, std::uint64_t sector, std::uint32_t count, int code,
                              int* answer);
void SetDiskErrorFunc(DiskErrorFunc func);  // null: no one listens
DiskErrorFunc GetDiskErrorFunc();

// The engine's timing record that AbsRW adds to (null: no timing). Not owned.
void SetDiskIoTiming(DiskIoTiming* timing);

// Measures continuous against sector-by-sector transfers near the end of the
// disk and stores the slowdowns in the record. 0, the first AbsRW error, 65562,
// or 69642 for a disk too small for the test area.
EngineError TestDiskPerformance(DriveParams* drive, std::uint32_t flags);

// Seconds x 100 + microseconds / 10,000, kept to 32 bits; 0 when the clock fails.
std::uint32_t GetTimeHs();
// Whole seconds since 1970 (64-bit); 0 when the clock fails.
std::int64_t GetTimeSeconds();

// Cancel state.
void DiskSetBreak(std::uint8_t value);
// The cancel request OR twice the access-cancelled byte; clears both.
std::uint8_t DiskTakeBreakState();
void EnterNoCancelSection();
void LeaveNoCancelSection();
// The engine's switches of the cancel state.
void DiskSetCancelCheck(std::uint8_t on);
std::uint8_t DiskGetCancelCheck();
void DiskSetQuestionCode(std::uint8_t code);
void DiskSetAccessCancelled(std::uint8_t value);
std::uint8_t DiskGetAccessCancelled();

int GetDriveLetter(const DriveParams* drive);  // always 256: no drive letters here
int GetBootDriveNumber();                      // always 0: no BIOS boot drive is known
void FlushAll();                               // nothing to do on this platform
// Makes every write made to the drive so far durable (writes of a drive
// with kIoNoFlush are not synced one by one); 0 or the I/O error.
EngineError SyncDrive(const DriveParams* drive);
// Starts writing the drive's written data out without waiting for it (the
// next SyncDrive has less to wait for); nothing when the drive is unknown.
void StartDriveWriteback(const DriveParams* drive);
namespace bio {
// A job that writes much to a drive without a flush per write starts the
// drive's writeback once every few MiB, so that the disk writes while the
// job goes on and its next sync waits only for the last of it.
class CWritebackPace {
 public:
  static constexpr std::uint64_t kSectors = (8u << 20) / 512;
  // `sectors` more were written to `drive` unflushed.
  void Wrote(const DriveParams& drive, std::uint64_t sectors) {
    if ((m_unstarted += sectors) < kSectors) return;
    StartDriveWriteback(&drive);
    m_unstarted = 0;
  }

 private:
  std::uint64_t m_unstarted = 0;
};
}  // namespace bio

// The disk table, for the layers above.
int GetDiskCount();
// Device path of a disk ("" for an empty slot).
std::string GetDiskPath(int diskIndex);
// Device size in 512-byte sectors (0 for an empty slot).
std::uint64_t GetDiskSizeSectors(int diskIndex);
// True when the disk is an image file (no partition nodes, no firmware records).
bool IsImageDisk(int diskIndex);
// The root file system's device number read at discovery.
std::uint64_t GetRootDeviceNumber();

// CD/DVD drives found at discovery (kind 0 ATA, 1 SCSI).
int GetCdromDriveCount();
std::string GetCdromDrivePath(int drive);
int GetCdromDriveKind(int drive);

// Device path of a partition ("" when the id is 0, the disk is not in the
// table, or the disk is an image file, which has no partition nodes).
std::string GetPartitionDeviceName(int partitionId);
// The same into a caller's buffer of at least 256 bytes.
void GetPartitionDeviceName(int partitionId, char* out);
