#pragma once
// Restart support of the operation core: the restart record in sector 56 of
// the first disk, the real master boot record saved in sector 62, the restart
// boot program in sector 0, the position kept in the CMOS restart register,
// the save areas of the FAT resize, and finding, resuming or discarding a
// pending job at the next start.
//
//   RestartSetJob(0x80, oldFirst, newFirst, sectors, type, 0, flags);
//   RestartOpenBootDisk(); RestartInstall(); RestartWriteRecord();
//   RestartEnterJob(); ... the job ...; RestartLeaveJob(); RestartRemove();
#include <chrono>
#include <cstdint>

#include "bio/BioRecords.h"
#include "bio/BlockDevices.h"
#include "common/EngineError.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/RestartRecords.h"

// The memory image of the restart record.
RestartData& RestartRecord();

// Transfers of restart data are never cut short by a cancel.
class CNoCancel {
 public:
  CNoCancel() { EnterNoCancelSection(); }
  ~CNoCancel() { LeaveNoCancelSection(); }
  CNoCancel(const CNoCancel&) = delete;
  CNoCancel& operator=(const CNoCancel&) = delete;
};

// Reads the boot disk's drive parameters; on success restart is active.
int RestartOpenBootDisk();
// Whether restart support is active: the record's writes reach the disk.
bool RestartIsActive();
// Saves the MBR to sector 62, writes the record and puts the restart boot
// program into sector 0. 0 done; 1 restart not active or the boot program
// could not be written; 31 the first disk keeps partition data in the
// sectors restart support needs (a partition starting before sector 63, or
// no master boot record), or another job is still pending there; 128 a read
// or write failed.
int RestartInstall();
// Whether RestartInstall would install restart support on the boot disk as
// it stands now (or finds it installed by this process); reads sector 0 and
// writes nothing, so a job can decide before its first write whether it
// runs with restart support.
bool RestartCanInstall();
// Writes the record to sector 56 while restart support is installed (0
// otherwise: a record without the boot program is read by nothing, and
// its sector may not be free then).
int RestartWriteRecord();
// Writes the record while restart is active and makes it durable in the
// same flush as everything written to `data` so far: when it returns both
// are on the medium, but a power loss during it may leave either without
// the other (the caller's record must say how to tell). 0 or the disk
// layer's error.
EngineError RestartCommitRecordWith(const DriveParams& data);
// The same in two calls, so that a job can go on reading while the disk
// writes: the record written (not yet durable), then everything written to
// `data` so far and the record made durable in one flush. Between the two
// nothing may be written that the record's durability must come before.
EngineError RestartStageRecord();
EngineError RestartSyncWith(const DriveParams& data);
// Records the step and position of the running job: the position modulo 12
// goes to the CMOS restart register, the rest to the record, which is
// written only when its part changes. The record write's result (the disk
// layer's error): a failure means the disk still holds an older position.
EngineError RestartSetProgress(std::uint32_t step, std::uint32_t position);
// The same, then the whole record written: for a job that changed more of
// the record than its position.
EngineError RestartSaveProgress(std::uint32_t step, std::uint32_t position);
// How often a job that moves data records its progress: a record per
// chunk would be synced far more often than a power loss needs. Due once
// this much has moved since the last record, or this much time has passed,
// whichever comes first; a job records sooner only where a write would land
// on data the last record does not name as moved.
class CRecordPace {
 public:
  static constexpr std::uint64_t kSectors = (64u << 20) / 512;
  static constexpr std::chrono::milliseconds kTime{1000};
  // A stage whose every move a resume may repeat (none lands on data that
  // is still needed) needs its record only at its end: within it a record
  // only bounds what a resume does again, and a sync of the moved data for
  // it would stall the move. Such a stage is paced by time alone, this
  // rarely.
  static constexpr std::chrono::milliseconds kRepeatableTime{30000};
  CRecordPace() = default;
  // Due by time alone, once per `time`.
  explicit CRecordPace(std::chrono::milliseconds time) : m_sectors(UINT64_MAX), m_time(time) {}
  // Whether a record is due with `sectors` more to count: true at the first
  // call, then as above. A true answer starts the next interval with them.
  bool Due(std::uint64_t sectors);
  // A record was written for another reason: the interval starts again.
  void Recorded();

 private:
  std::uint64_t m_sectors = kSectors;
  std::chrono::milliseconds m_time = kTime;
  bool m_started = false;
  std::uint64_t m_since = 0;
  std::chrono::steady_clock::time_point m_at;
};

// Ends restart support of the outermost job (an inner job only clears the
// job kind), and with it the goal of an operation of several jobs. True when
// a sector transfer failed.
bool RestartRemove();
// The goal of an operation of several jobs (RestartRecords.h), kept in the
// record's memory image until restart support ends; the next record write
// takes it to the disk. RestartGetGoal is false when none is kept.
void RestartSetGoal(const RestartGoal& goal);
bool RestartGetGoal(RestartGoal* goal);
void RestartClearGoal();
// How far the kept goal's operation has come (RestartRecords.h), in the
// record's memory image as the goal.
void RestartSetGoalDone(std::uint16_t done);
std::uint16_t RestartGetGoalDone();
// Fills the job header the engine reads back after a resume; returns 1.
int RestartSetJob(std::uint8_t disk, std::uint32_t firstSector, std::uint32_t firstSector2, std::uint32_t sectors,
                  std::uint8_t partType, std::uint8_t option, std::uint8_t flags);
// Mode 0 query, 1 resume, 2 discard; 0 when pending (query), the job's code
// (resume) or 0 (discard); 1 when nothing is pending; 13 for a record that
// cannot be resumed; 128 when a sector could not be read, or the master
// boot record could not be put back by a discard.
std::uint32_t RestartProcess(int mode);
bool RestartIsPending();
// Continues the pending job to its end, with cancellation enabled; the core
// code as an engine error. A resize job needs the resize driver: without one
// the result is "not supported" and the record stays.
EngineError RestartResume();
// Removes the pending record and restores the master boot record.
std::uint32_t RestartDiscard();
// Whether removing the pending record leaves every volume the partition
// table names whole, as it was before the job: true before the job has
// written anything its old volume needs (or when nothing is pending);
// false once only finishing it makes the volume whole again, once a second
// job of an operation of several has begun (the first one's result stands
// in the table), or when that cannot be told. Reads the record from the
// boot disk, writes nothing.
bool RestartDiscardKeepsVolume();
// Whether the job running now is the pending one that RestartResume took
// up: what the record names of it (its temporary files among them) is its
// own, at whatever depth it runs (the engine resumes it as one job of an
// operation). A job that starts afresh finds false.
bool RestartResumingJob();

// The position a resumed job continues at: decoded from the CMOS register and
// the record. False when the register holds no valid position. Never
// negative: the state between installation and the first progress record is
// position 0.
bool RestartDecodePosition(std::uint32_t* position, std::uint32_t* step);

// Forgets the in-memory restart state, as a reboot does (tests, and a host
// that starts the engine afresh).
void RestartForgetState();

// Puts a resize job into the record as the job of kind 4 to resume: its
// first four bytes, the sizes and the file-system fields as ResumeResize
// reads them back.
void RestartStoreResizeJob(const FsJobParams& job);

// The resize driver that resumes a job of kind 4 (none: not supported).
using FsResizeFunc = std::uint32_t (*)(FsJobParams* job);
void SetFsResizeDriver(FsResizeFunc driver);
FsResizeFunc GetFsResizeDriver();
// Whether a pending job of kind 4, as the record gives it back (step and
// position in resumeStep and resumePosition), has left its old volume whole
// so far. None installed: no job of kind 4 is taken for whole.
using FsResizeDiscardCheck = bool (*)(const FsJobParams& job);
void SetFsResizeDiscardCheck(FsResizeDiscardCheck check);
// The defragmenter that finishes a pending move of kind 6. The FAT engine
// installs its own when it is linked in; none: not supported.
using FsDefragResumeFunc = EngineError (*)();
void SetFsDefragResumeDriver(FsDefragResumeFunc driver);

// Whether a job gets restart support of the NTFS engine's kind (fast mode
// has none; 31 for a job that names a temp partition, whose files only the
// FAT and ext2 resizes keep).
std::uint32_t RestartCheckJob(const FsJobParams& job);

// Save areas of the FAT resize (indexes 0-5). A job in temporary files mode
// (restartFlags kRestartTempFiles) keeps its data in files on the temp
// partition instead (TempFiles.h), and the record's save-area slots say
// where those lie: the save areas themselves are not used then.
inline constexpr int kSaveAreaCount = 6;
inline constexpr int kSaveWorkBuffer = 5;
inline constexpr int kSaveRootDir = 4;
// 1 restart not active (or temporary files mode); 2 the area is too small;
// else the disk layer's result. An area written with `durable` false has
// no sync of its own: SaveAreasSync makes it durable, once for several,
// before a record may name them.
int SaveAreaWrite(int index, std::uint32_t bytes, const void* data, bool durable = true);
// Makes every save area written so far durable (the job's disk synced); 0
// or the disk layer's result.
int SaveAreasSync();
// Allocates the recorded length (the caller frees with delete[]); 3 when
// memory is short, 13 when the recorded area does not lie on the job's disk.
int SaveAreaRead(int index, std::uint32_t* size, std::uint8_t** buffer);
// The FAT resize's work buffer: save area 5, or in temporary files mode the
// start of "wclust.tmp" (11 when it cannot be written or read, or is
// shorter than the sectors).
int SaveWorkBuffer(std::uint32_t sectors, const void* data);
int LoadWorkBuffer(std::uint32_t sectors, void* data);
// Keeps, in order, the entries whose first byte is neither 0 nor 0xE5 and
// zero-fills the rest; returns their number.
std::uint32_t CompactDirEntries(std::uint8_t* entries, std::uint32_t count);
// The root directory of a FAT12/16 volume being resized, compacted first:
// save area 4, or in temporary files mode "savroot.tmp", which holds as
// many entries as it was made for (11 when it cannot take or give them).
// The loaded entries are the caller's to free with delete[].
int SaveRootDir(std::uint8_t* entries, std::uint32_t count);
int LoadRootDir(std::uint8_t** entries, std::uint32_t* count);

// The restart boot program as assembled (512 bytes).
extern const std::uint8_t kRestartBootProgram[512];
