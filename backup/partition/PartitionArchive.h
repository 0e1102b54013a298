#pragma once
// Partition and disk backup into archives and restore from them, and the
// archive actions that go with them (their rows: ArchiveActions.cpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backup/partition/ArchiveActions.h"
#include "common/EngineError.h"

class CStep;
struct PendingOp;

namespace backup {

class CArchive;
class CArchiveList;

inline constexpr EngineError kBackupToItself = 69678;  // "no possibility to backup disk or partition to itself"
inline constexpr EngineError kRestoreOntoItself = 69676;
inline constexpr EngineError kNoSpaceInPartition = 65561;

// The archives handed out by getArchiveHandle: one per file of the host or
// of a partition's volume, kept until the engine stops, so a handle stays
// valid for the checks, restores and readers that name it.
CArchiveList& HandedArchives();
// Closes and forgets every handed-out archive, their readers first.
void ReleaseHandedArchives();

// The reference of a file of the host; empty when the path does not fit.
std::vector<std::uint8_t> HostReference(const char* path);

// The password a request's field of `room` bytes carries: its own text, or
// the one its queued copy's token stands for. False for a token whose
// password is gone and for a text that does not fit.
bool RequestPassword(const char* field, std::size_t room, char* out, std::size_t outRoom);

// A password taken from a request, wiped when it goes.
class CPasswordText {
 public:
  CPasswordText() = default;
  CPasswordText(const CPasswordText&) = delete;
  CPasswordText& operator=(const CPasswordText&) = delete;
  ~CPasswordText();
  char* data() { return m_text; }
  std::size_t size() const { return sizeof m_text; }
  const char* text() const { return m_text; }

 private:
  char m_text[14] = {};
};

// The predicted archive size in bytes of `used` data sectors at a
// compression level by the fixed ratio table (estimate modes 1 and 2), with
// one block added.
std::uint64_t EstimateByRatio(std::uint64_t used, std::uint8_t level, std::uint8_t mode, std::uint32_t blockSectors);

// A restore cut short (a power loss, a crash) or failed leaves a mark in
// the engine folder that only a complete restore of that partition
// removes, and the partition's identifying sectors zeroed. After a start this answers
// kRestoreUnfinished with a partition such a restore was writing (disk
// index, first sector, sectors; zeros when its mark is unreadable), else 0.
inline constexpr EngineError kRestoreUnfinished = zerr::kAborted;
inline constexpr std::uint32_t kRestoreWritingData = 0;
inline constexpr std::uint32_t kRestoreWritingTable = 1;
EngineError CheckUnfinishedRestore(std::uint32_t* disk, std::uint32_t* first, std::uint32_t* sectors);

// Every restore cut short, as its mark tells it (zeros and no name for a
// mark that cannot be read).
struct UnfinishedRestore {
  std::uint32_t disk = 0, first = 0, sectors = 0, number = 0;
  bool primary = true;
  std::string archive;
  // How far it came: its data was being written (the partition holds no
  // volume), or its data is whole and the partition table was being
  // written to take the partition (a restore into free space).
  std::uint32_t stage = kRestoreWritingData;
  // The failure the restore ended with; 0: it never ended (a power loss or
  // a crash cut it).
  EngineError result = 0;
};
std::vector<UnfinishedRestore> ListUnfinishedRestores();

// The engine's start: a line for each restore cut short or failed, in the
// engine's log and the current progress sink's ("Restore Primary partition
// 1 (disk 0) from file: ...: <why> (sectors ...)", why the failure, or
// that a power loss or a stop cut it); how many there were. A restore into
// free space cut before the table took its partition made none: its line
// says the space stays free, and its mark goes with it; one cut while the
// table was written says whether the table took the partition, whose
// volume is whole, and its mark goes too.
std::size_t ReportUnfinishedRestores();

// Whether a releaseArchive record (handle at 4, or path at 184 of the
// partition named at 24/28, else of the host) names the handed-out archive.
bool ReleaseNames(CStep* step, std::uint8_t* rec, std::uint32_t length, CArchive* archive);


// Passwords of queued requests live only in this process: the queued copy
// carries a token in their place, so neither the journal nor restart.log
// ever holds one. A token whose password is gone (after a restart) gives
// false; the request is then refused as one with a wrong password.
void StashPassword(char* field, std::size_t room);
bool TakeStashedPassword(const char* field, std::size_t room, char* out, std::size_t outRoom);
// Tests: forgets every stashed password, as a restart does.
void ForgetStashedPasswords();

}  // namespace backup
