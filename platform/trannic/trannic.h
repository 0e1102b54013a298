#pragma once
// libtrannic: the archive library. An archive is a chain of volume files
// holding one header record, the data records written in order (each
// compressed and checked on its own, sealed when the archive has a
// password), an index and a trailer. Volumes are reached only through
// CNAFile objects that the caller's volume callback creates, so the same
// library writes to host files, to partitions through the driver and to
// disc sessions. The format is described in platform/trannic/FORMAT.md.
//
// Every call answers an engine error number (0 = success). Records that
// once held pointers hold 32-bit handles of the process-wide handle table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "common/EngineError.h"
#include "common/HandleTable.h"
#include "common/Packed.h"

namespace trannic {

// Results of the library.
inline constexpr EngineError kEndOfArchive = 0x200A3;        // 131235: ordered reading is done
inline constexpr EngineError kNotAnArchive = 0x10025;        // 65573 "Invalid archive file"
inline constexpr EngineError kWrongPassword = 0x10036;       // 65590 "Incorrect password for decrypt"
inline constexpr EngineError kVolumeMissing = 0x10023;       // 65571: a volume could not be opened
inline constexpr EngineError kDamaged = 0x200C0;             // a check failed: the archive is damaged
inline constexpr EngineError kIncomplete = 0x200C1;          // the archive has no end: its writer stopped
inline constexpr EngineError kPasswordTooLong = 0x200C2;     // more than kMaxPassword characters
inline constexpr EngineError kTooManyVolumes = 0x200C3;      // the volume counter would overflow
inline constexpr EngineError kHeaderTooLarge = 0x200C4;      // a header or record outside the format's bounds
inline constexpr EngineError kWrongBase = 0x200C5;           // the base archive is not the one this archive extends
inline constexpr EngineError kReadOnlyArchive = 0x200C6;     // finished archives are not written again
inline constexpr EngineError kDamagedBlock = 0x200C7;        // ordered reading: a data record failed its check and
                                                             // was stepped over; the block record holds its range

// One limit for archive passwords everywhere: 13 characters and a NUL.
inline constexpr std::size_t kMaxPassword = 13;

// Handle kinds of what records name.
inline constexpr std::uint32_t kReferenceKind = zkind::Make(zkind::kArchive, 0x301);  // imgref_ bytes
inline constexpr std::uint32_t kCallbackKind = zkind::Make(zkind::kArchive, 0x302);   // NaCallbackObject
inline constexpr std::uint32_t kFileKind = zkind::Make(zkind::kArchive, 0x303);       // CNAFile
inline constexpr std::uint32_t kHdArchiveKind = zkind::Make(zkind::kArchive, 0x304);  // CHDArchive

// The volume callback: an event, its data (most often the library's copy of
// the reference) and the context of the open or create record.
using NaVolumeCallback = EngineError (*)(std::uint8_t event, void* data, std::uint64_t context);
struct NaCallbackObject {
  NaVolumeCallback function;
};

// Events the library raises.
inline constexpr std::uint8_t kEventNextVolume = 0;     // the reference is renamed to the next volume
inline constexpr std::uint8_t kEventVolumeNotFound = 2; // the reference names a volume that did not open
inline constexpr std::uint8_t kEventCreateFile = 4;     // store a kFileKind handle at reference offset 160
inline constexpr std::uint8_t kEventProcessingFile = 8; // a volume is being opened (data: reference)
inline constexpr std::uint8_t kEventVolumePercent = 9;  // ordered reading: the share of the volume read (data: 0-100)

// Open and create record (44 bytes).
struct ZPACKED NaOpenRecord {
  LE32 reference;          // handle (kReferenceKind) of the first volume's imgref_
  LE32 volumeSectors;      // create: volume size in sectors (0 or 0xFFFFFFFF: one volume)
  std::uint8_t level;      // create: compression level 0 (stored) to 9
  std::uint8_t spare;
  LE32 callback;           // handle (kCallbackKind) or 0
  LE64 context;            // handed back to the callback
  LE64 context2;
  char password[14];       // up to 13 characters and a NUL
};
ZRECORD_SIZE(NaOpenRecord, 44);
ZRECORD_OFFSET(NaOpenRecord, callback, 10);
ZRECORD_OFFSET(NaOpenRecord, context, 14);
ZRECORD_OFFSET(NaOpenRecord, context2, 22);
ZRECORD_OFFSET(NaOpenRecord, password, 30);

// imgref_ (archive reference) offsets the library reads.
inline constexpr std::size_t kRefLength = 0;       // u16 total length
inline constexpr std::size_t kRefLocation = 3;     // location kind
inline constexpr std::size_t kRefFileSlot = 160;   // u32 kFileKind handle (events 4 and 5)
inline constexpr std::size_t kRefLabel = 164;      // label, then the file name
// The library's copy of a reference has this much room, so a callback can
// rename a volume in place (keeping the length word true).
inline constexpr std::size_t kReferenceRoom = 4400;

// IMGHDR offsets the library reads or fills.
inline constexpr std::size_t kHdrVersion = 4, kHdrStamp = 8, kHdrLength = 12, kHdrTime = 16, kHdrBlockSize = 24,
                             kHdrKind = 28, kHdrFlags = 38, kHdrHandleLength = 48, kHdrComment = 52,
                             kHdrSessionLow = 216, kHdrSessionHigh = 220, kHdrFlags2 = 232, kHdrExtraLength = 236,
                             kHdrHandleArea = 1240;
inline constexpr std::uint8_t kHdrFlagCompressed = 0x01, kHdrFlagPassword = 0x02, kHdrFlagBase = 0x80;
inline constexpr std::uint32_t kMaxHeaderLength = 1u << 20;

// Block record (95 bytes) offsets.
inline constexpr std::size_t kBlockRecordSize = 95;
inline constexpr std::size_t kBlockFirst = 3, kBlockCount = 7, kBlockMultiplier = 32;
// Sectors per counted unit of a block record (0 stands for 1).
inline std::uint32_t BlockMultiplier(const std::uint8_t* block) {
  return block[kBlockMultiplier] ? block[kBlockMultiplier] : 1;
}

// The library archive. Its virtual operations keep this order.
class CHDArchive {
 public:
  CHDArchive();
  CHDArchive(const CHDArchive&) = delete;
  CHDArchive& operator=(const CHDArchive&) = delete;

  virtual ~CHDArchive();
  // The archive this one extends, or null.
  virtual CHDArchive* GetBaseArchive();
  // Builds the index by reading every volume (verifies everything it reads).
  virtual EngineError RebuildMap();
  // Takes the index from map data (after the caller's name record).
  virtual EngineError ReadMap(CNAFile* file);
  // Writes the map data at the file's position.
  virtual EngineError WriteMap(CNAFile* file);
  // The library's copy of the first volume's reference.
  virtual std::uint8_t* GetReference();
  // The live header (library-owned), or null.
  virtual std::uint8_t* GetRawHeader();
  // 0: volumes are plain files, a disc writer never failed here.
  virtual EngineError DiscWriterError();
  // Deletes every volume file of the archive (it must be open).
  virtual EngineError DeleteVolumeFiles();

  // Creates the first volume and writes the header.
  EngineError CreateArchive(const NaOpenRecord* record, const std::uint8_t* header, CHDArchive* base,
                            CHDArchive* previous);
  EngineError OpenArchive(const NaOpenRecord* record);
  // The volume file being read or written, or null.
  CNAFile* GetCurrentFile() const;
  // A short text about the last failure (which volume, which check).
  std::string LastProblem() const;

  struct Impl;
  Impl* impl() { return m_impl; }

 private:
  Impl* m_impl;
};

}  // namespace trannic

// The calls of the archive library. header out-parameters are library
// buffers, released with naFreeBuffer.
EngineError naOpenArch(const trannic::NaOpenRecord* record, std::uint8_t** header, trannic::CHDArchive** archive,
                       std::uint32_t reserved);
EngineError naCrtArch(const trannic::NaOpenRecord* record, const std::uint8_t* header, std::uint32_t reserved,
                      trannic::CHDArchive* base, trannic::CHDArchive** archive);
// Closing a written archive finishes it (index, trailer); its result says
// whether that worked.
EngineError naCloseArch(trannic::CHDArchive* archive);
EngineError naReadHeader(trannic::CHDArchive* archive, std::uint8_t** header);
EngineError naUpdtArchHdr(trannic::CHDArchive* archive, const std::uint8_t* header);
std::uint8_t* naGetRawHeader(trannic::CHDArchive* archive);
void naFreeBuffer(void* buffer);

// The reference list of a header (after the handle area).
std::uint8_t* naGetFirstRef(std::uint8_t* header);
std::uint8_t* naGetNextRef(std::uint8_t* header, std::uint8_t* reference);
std::uint32_t naGetRefCnt(std::uint8_t* header);
// Nonzero when the reference was added (write the header back).
int naInsertRef(std::uint8_t* header, const std::uint8_t* reference, std::uint32_t reserved);

// Ordered blocks: rw 0 reads the next record (kEndOfArchive after the last),
// 1 writes one. The buffer holds count x multiplier sectors; value is unused.
// A read without a buffer checks the record as stored (its check or seal,
// its length) and gives its block record, without decompressing its data.
// A written block is queued (the buffer may be reused at once); a failure to
// store it comes back from a later write or from naCloseArch, which returns
// only once everything is written and synced.
EngineError naArchRW(int rw, trannic::CHDArchive* archive, std::uint8_t* blockRecord, void* value, void* buffer,
                     std::uint32_t* count);
// Ordered reading steps over a data record whose own check fails, while the
// records around it are sound, and answers kDamagedBlock for it: a full
// check can then count every damaged stretch. Off by default, so a restore
// never takes damaged data for an end.
EngineError naArchStepOverDamage(trannic::CHDArchive* archive, bool on);
// The sectors all data records of the archive hold (count x multiplier of
// each): from its index when that is known (a map, a rebuild, an ordered
// read to its end), else from the index at the end of an archive whose
// first volume is its last, read before ordered reading begins. 65683 when
// neither gives it; nothing changes where ordered reading stands.
EngineError naArchStoredSectors(trannic::CHDArchive* archive, std::uint64_t* sectors);
// Random access by 512-byte sector, after the index is known (map or rebuild).
EngineError naArchAbsRWInit(trannic::CHDArchive* archive);
EngineError naArchAbsRW2(int rw, trannic::CHDArchive* archive, std::uint64_t first, std::uint32_t count,
                         void* buffer, std::uint32_t* done);
// Which of the sectors a record holds, of this archive or of its base (a
// random read gives zeros for the others): one byte per sector in `held`,
// 1 for a held one. Needs the index, as a random read does.
EngineError naArchAbsHeld(trannic::CHDArchive* archive, std::uint64_t first, std::uint32_t count, std::uint8_t* held);
// Old-format archives are not supported: these answer 65683.
EngineError naOldArchInitRW(trannic::CHDArchive* archive);
EngineError naOldArchAbsRW2(int rw, trannic::CHDArchive* archive, std::uint64_t first, std::uint32_t count,
                            void* buffer, std::uint32_t* done);
EngineError naOldArchGetDisksCount(trannic::CHDArchive* archive, std::uint32_t* count);
EngineError naOldArchGetDiskInfo(trannic::CHDArchive* archive, std::uint32_t disk, void** info);

// The write-session id stamped on every volume (null: none set).
const std::uint32_t* naGetSessionGuid();
void naSetSessionGuid(const std::uint32_t* words);

char* imgRef_GetFileName(std::uint8_t* reference);
bool imgRef_IsFileNamePipe(const std::uint8_t* reference);
bool imgRef_IsFileNameVhd(const std::uint8_t* reference);

// A CNAFile over host files (created owner-read-write), or null.
CNAFile* CreateArcFile();
void DestroyArcFile(CNAFile* file);

class CNAMemFile {
 public:
  // An in-memory CNAFile.
  static CNAFile* CreateInstance();
};

namespace trannic {

// Registers what an open or create record names for as long as it lives.
class CRecordBinding {
 public:
  CRecordBinding(std::uint8_t* reference, NaVolumeCallback callback, std::uint64_t context, const char* password);
  ~CRecordBinding();
  CRecordBinding(const CRecordBinding&) = delete;
  CRecordBinding& operator=(const CRecordBinding&) = delete;
  NaOpenRecord& Record() { return m_record; }
  // False when the password is longer than kMaxPassword (the record then
  // carries no password and opening it is refused).
  bool PasswordFits() const { return m_passwordFits; }

 private:
  NaOpenRecord m_record{};
  NaCallbackObject m_callback{};
  bool m_passwordFits = true;
};

// Builds a reference (zero-filled, length word set) for a host file.
// Returns its length, or 0 when it does not fit in room.
std::size_t MakeFileReference(std::uint8_t* out, std::size_t room, std::uint8_t role, std::uint8_t location,
                              const char* label, const char* fileName);

}  // namespace trannic
