#pragma once
// The engine's archives: CArchive (model kind 19) over a library archive,
// the step's CArchiveList (kind 20), the volume callback the library calls,
// and the map files beside an archive and in the map library.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive/ArchiveNames.h"
#include "engine/model/VObject.h"
#include "platform/trannic/trannic.h"

namespace backup {

// Results named here.
inline constexpr EngineError kMapSearchCancelled = 0x12003;   // 73731
inline constexpr EngineError kArchiveWrongPassword = trannic::kWrongPassword;  // 65590
inline constexpr EngineError kArchiveDoesNotFit = 0x1100E;    // 69646

// Questions the archive side asks.
inline constexpr int kQuestionNextVolume = 256;
inline constexpr int kQuestionOpenVolume = 257;
inline constexpr int kQuestionMapRejected = 266;
inline constexpr int kQuestionMapNotFound = 267;
inline constexpr int kQuestionConfirmCancel = 3;

// Log messages.
inline constexpr std::uint32_t kMessageCheckIntegrity = 645;
// The used-sector count in the object record (partition or disk record).
inline constexpr std::size_t kRecordUsedSectors = 56;

// Volume request record (2,048 bytes), sent with questions 256 and 257 as a
// registered buffer; the answer comes back in it.
inline constexpr std::size_t kVolumeRequestSize = 2048;
inline constexpr std::size_t kVrLocation = 4, kVrDisk = 8, kVrPartition = 12, kVrFlag = 16, kVrLabel = 20,
                             kVrAllocator = 52, kVrPath = 56;
// Map-file question record (4,116 bytes): three buffer handles of the paths
// (library map, map beside the archive, archive), cancel flag, answer, path.
inline constexpr std::size_t kMapQuestionSize = 4116;
inline constexpr std::size_t kMqLibrary = 0, kMqBeside = 4, kMqArchive = 8, kMqCancel = 12, kMqAnswer = 16,
                             kMqPath = 20;

// Speed record (60 bytes) offsets.
inline constexpr std::size_t kSpeedReadSeconds = 0, kSpeedWriteSeconds = 4, kSpeedReadRate = 8, kSpeedWriteRate = 12,
                             kSpeedReadAmount = 20, kSpeedWriteAmount = 24;

// The backup parameters' burner number and write-speed mode (disc output).
inline constexpr std::size_t kBackupBurnerOffset = 176, kBackupBurnSpeedOffset = 180;

// Where a reference of location kind 3 keeps the partition's identity
// (156 bytes; its word at 12 holds the partition's first sector).
inline constexpr std::size_t kRefIdentity = 4;
// Reference location kinds.
inline constexpr std::uint8_t kLocationHostFile = 0, kLocationDisc = 1, kLocationOther = 2, kLocationObject = 3,
                              kLocationCounting = 4, kLocationUnsearchable = 5;

class CArchive final : public CVObject {
 public:
  // owner: the step's root, which resolves identities and gives settings.
  explicit CArchive(CVObject* owner, std::int32_t kind = kKindArchive);
  ~CArchive() override;
  EngineError GetInfo(ObjectInfo* info) override;

  EngineError Open();
  EngineError Close();
  EngineError EnsureOpen();

  // True when the archive has no password and the text is empty or it is
  // unprotected, or when both passwords are equal.
  bool CheckPassword(const char* text) const;
  // Takes up to 13 characters; false (nothing changed) for a longer one.
  bool SetPassword(const char* text);
  const char* GetPassword() const { return m_password[0] ? m_password : nullptr; }

  // Replace the owned copies; the length is the record's first word (32-bit
  // for the parameter records, 16-bit for the reference).
  EngineError SetBackupParams(const std::uint8_t* record);
  EngineError SetReference(const std::uint8_t* reference);
  // A new reference for a file of the host or (useLocation) of the
  // archive's location partition.
  EngineError MakeReference(bool useLocation, const char* label, const char* fileName, std::uint8_t role);
  // Copies a reference; with a location (a partition or dynamic volume of
  // the owner's model) the reference names a file of that partition's
  // volume: location kind 3, the partition's identity and first sector,
  // the file name without a drive prefix. 69642 for another object.
  EngineError TakeReference(CVObject* location, const std::uint8_t* reference);
  CVObject* GetLocation() const { return m_location; }
  // The partition a reference of location kind 3 names in the owner's
  // step, when it still starts where the reference says; else null.
  CVObject* ResolveLocation(const std::uint8_t* reference) const;
  std::uint8_t* GetReference() { return m_reference.empty() ? nullptr : m_reference.data(); }
  const char* GetFileName();

  // Renames the reference to the next volume (ask: the user chooses it).
  EngineError MakeNextVolumeName(std::uint8_t* reference, int* ask, bool increment);

  // Header operations (the caller frees the buffer with naFreeBuffer).
  EngineError ReadHeader(std::uint8_t** header);
  EngineError AddReference(const std::uint8_t* reference);
  EngineError UpdateHeader(const std::uint8_t* header);

  // Ordered blocks with the speed record (may be null).
  EngineError ReadNextBlock(std::uint8_t* block, void* value, void* buffer, std::uint8_t* speed, std::uint32_t* count);
  EngineError WriteNextBlock(std::uint8_t* block, void* value, void* buffer, std::uint8_t* speed, std::uint32_t* count);

  // Creates the archive through the library (open count 1 on success).
  EngineError Create(const std::uint8_t* params, std::uint32_t volumeSectors, std::uint8_t level,
                     const std::uint8_t* header, trannic::CHDArchive* base);

  // Deletes the archive's volume files and its maps. An archive that does
  // not open (a wrong or missing password among the reasons) is left whole
  // and its error returned.
  EngineError DeleteFiles();

  // 0 when the archive can be restored onto a model object of that kind, else 69646.
  EngineError CheckFits(std::int32_t targetKind);
  EngineError SetRestoreParams(const std::uint8_t* record);

  // The child archives of a disk archive (partitions, with a virtual
  // container for an extended partition and its members), listed once. The
  // array copy is the caller's (delete[]); the archives stay this one's.
  EngineError ListChildren(CArchive*** array, std::uint32_t* count, bool ask);
  EngineError GetChildCount(std::uint32_t* count);
  CArchive* GetParentArchive() const { return m_parentArchive; }
  // Opens a child; when it does not open where it was, finds it again (the
  // new archive takes the old one's place among the children).
  EngineError ReopenChild(CArchive* child, CArchive** out, bool ask);
  // Whether a member's first volume lies beside this archive: in its
  // folder, and a host file as it is or a file of the same partition.
  bool MemberLiesBeside(CArchive* member);

  // What the parameters or the header say of the archive.
  bool IsMultiDisc() const { return BackupFlags() & 0x200; }
  bool IsSizePrediction() const { return BackupFlags() & 0x80000; }
  bool IsSectorBySector() const;
  bool IsCompressed() const;
  bool IsOldFormat() const { return HeaderFlags() & 0x40; }
  bool HasBaseArchive() const { return m_base || (HeaderFlags() & trannic::kHdrFlagBase); }
  bool SignsArchive() const { return !(BackupFlags() & 0x100000); }
  bool BacksUpTempFiles() const { return !(BackupFlags() & 0x200000); }
  bool SkipsExclusionHook() const { return !(BackupFlags() & 0x1000000); }
  bool IsVirtual() const { return m_virtual; }
  void SetObjectRecord(const std::uint8_t* record);

  // Reads the whole archive, every record checked, with progress (partition
  // and disk archives only: 65573 for others); a break or a confirmed cancel
  // ends it with 65681.
  EngineError Verify();

  // Map files.
  EngineError WriteMaps(bool toLibrary, bool besideArchive);
  EngineError LoadMap();
  // Removes the map beside the archive and its map in the library (while
  // the archive is open); a map that is not there is no failure.
  void DeleteMaps();

  // The 2,069-byte information record, built from the header once (out may be null).
  EngineError GetArchiveInfo(std::uint8_t* out);
  // The same for a child archive, from its parent's information and its
  // own object record (its own header when it has no parent or record).
  EngineError GetChildArchiveInfo(std::uint8_t* out);
  // The archive object of an increment's base, made by GetArchiveInfo
  // (null before, and for an archive without a base).
  CArchive* GetBaseArchiveObject() const { return m_baseArchive.get(); }
  // The content kind (1-5, 0 merged; -1 until the header was read).
  std::int32_t GetContentKind() const { return m_contentKind; }
  // The 457-byte object record (0xFF while unset).
  const std::uint8_t* GetObjectRecord() const { return m_objectRecord; }

  trannic::CHDArchive* GetLibraryArchive() const { return m_library; }
  CNAFile* GetCurrentVolumeFile() const { return m_library ? m_library->GetCurrentFile() : nullptr; }
  // The current volume's size in blocks (1.0 when either is 0).
  double GetVolumeBlockRatio() const;
  std::uint32_t GetOpenCount() const { return m_openCount; }
  std::uint64_t GetBytesLeft() const { return m_bytesLeft; }
  void SetBytesLeft(std::uint64_t bytes) { m_bytesLeft = bytes; }
  CVObject* GetOwner() const { return m_owner; }
  const char* GetVolumeCounter() const { return m_counter; }
  bool HasBackupParams() const { return !m_backupParams.empty(); }
  std::uint32_t BackupFlags() const;
  // A 32-bit word of the backup parameters (0 beyond them).
  std::uint32_t BackupWord(std::size_t at) const;
  std::uint32_t GetBlockBytes() const { return m_blockBytes; }

 private:
  EngineError PollVerifyCancel();
  EngineError TryMap(CNAFile* file, const std::string& path);
  std::uint8_t HeaderFlags() const { return m_header.size() > trannic::kHdrFlags ? m_header[trannic::kHdrFlags] : 0; }
  bool HasObjectRecord() const { return !(m_objectRecord[0] == 0xFF && m_objectRecord[1] == 0xFF); }
  // Opens the archive of a child volume, looking beside this archive and
  // asking the user when it is not where the reference says.
  EngineError OpenChildVolume(const std::uint8_t* reference, std::unique_ptr<CArchive>* out, bool ask);
  void UnregisterInfoBuffers();
  EngineError BindBaseArchive();

  CVObject* m_owner;
  char m_password[trannic::kMaxPassword + 1] = {};
  std::vector<std::uint8_t> m_backupParams;
  std::vector<std::uint8_t> m_restoreParams;
  std::vector<std::uint8_t> m_reference;  // room for renaming in place
  std::vector<std::uint8_t> m_header;
  std::uint32_t m_openCount = 0;
  std::uint64_t m_bytesLeft = 0;
  trannic::CHDArchive* m_library = nullptr;
  char m_counter[kVolumeCounterSize] = {'0', '0', '0', 0};
  trannic::CHDArchive* m_base = nullptr;
  std::uint32_t m_blockBytes;
  std::int32_t m_contentKind = -1;
  std::uint8_t m_objectRecord[457];
  std::vector<std::uint8_t> m_info;
  std::string m_fileNameCopy;
  std::vector<std::uint8_t> m_extraCopy;
  ZRecordBuffer m_fileNameBuffer, m_extraBuffer;
  ZHandle m_fileNameHandle = 0, m_extraHandle = 0;
  bool m_virtual = false;
  CArchive* m_parentArchive = nullptr;
  bool m_childrenListed = false;
  std::vector<std::unique_ptr<CArchive>> m_children;  // top-level children, owned
  std::unique_ptr<CArchive> m_baseArchive;
  CVObject* m_location = nullptr;
};

// The list of archives a step has opened, listed or created. New items go
// to the head; deleting the list frees its items, not the archives.
class CArchiveList final : public CVObject {
 public:
  explicit CArchiveList(CVObject* owner, std::int32_t kind = kKindArchiveList);
  ~CArchiveList() override;

  EngineError Add(CArchive* archive);
  EngineError AddUnique(CArchive* archive);
  bool Contains(const CArchive* archive) const;
  CArchive* GetFirst() const;
  CArchive* GetNext(const CArchive* archive) const;
  CArchive* FindByFileName(const char* name) const;
  // The listed archive for a reference at a location (a partition whose
  // volume holds the file, or null for a host file), or a new one owned by
  // owner (null: the list's owner). Archives match by location and file
  // name: a host file never stands for a partition's file of the same path.
  // A listed archive whose password does not match gives null with last
  // error 65590.
  CArchive* FindOrOpen(CVObject* location, const std::uint8_t* reference, const char* password, bool open,
                       bool closeAfter, CVObject* owner = nullptr);
  EngineError RemoveArchive(CArchive* archive);
  // Orders the archives by the first sector of the partition each holds.
  EngineError SortByStart();
  void ReleaseArchives();
  std::uint32_t GetCount() const { return std::uint32_t(m_items.size()); }

 private:
  CVObject* m_owner;
  std::vector<CArchive*> m_items;  // head first; null after a release
};

// Whether two archives lie in the same place: both host files, or files of
// one partition's volume (the same object, or one with the same disk,
// number, first sector and disk signature, as a fresh model gives).
bool SameArchiveLocation(CArchive* listed, CArchive* wanted);

// The reference of an archive object, else of its parent archive; null for
// anything else.
std::uint8_t* GetArchiveRef(CVObject* object);
const char* GetArchiveFileName(CVObject* object);
bool IsArchiveObject(const CVObject* object);

// The engine's volume callback (the context is the archive's handle).
EngineError ArchiveVolumeCallback(std::uint8_t event, void* data, std::uint64_t context);
// The common handler of the disc writers' session events: log lines,
// questions and the burn's progress. The archive is not looked at. Where a
// record's word names a string, it holds the handle of a registered buffer
// (ZRecordBuffer) with a NUL-terminated text; event 10's data word is
// handed to its question as it stands.
EngineError DiscSessionCallback(std::uint8_t event, CArchive* archive, void* data, std::uint32_t extra);
// Takes the user's cancel request, if one is pending, and asks them to
// confirm it (context: the question's word); a confirmed one becomes a
// break. True when it was confirmed.
bool ConfirmCancelRequest(int context);
// Asks the user about a damaged stretch of sectors [first, end) (question
// 259, the two words as its record); kStopAtDamage asks to stop there.
inline constexpr int kStopAtDamage = 2;
int AskDamagedRange(std::uint32_t first, std::uint32_t end);
// The volume request record for a reference.
void MakeVolumeRequest(const std::uint8_t* reference, std::uint8_t record[kVolumeRequestSize]);
// Writes an answered request back into a reference (room: kReferenceRoom).
EngineError ApplyVolumeAnswer(std::uint8_t* reference, const std::uint8_t* record);
// The file object that holds a volume of the reference, or null.
CNAFile* CreateVolumeFile(const std::uint8_t* reference, CArchive* archive);
// How a file of a partition's volume is reached (the driver's archive
// files); until one is set, references of location kind 3 give no file.
using ObjectFileFactory = CNAFile* (*)(CVObject* partition);
void SetObjectFileFactory(ObjectFileFactory factory);
ObjectFileFactory GetObjectFileFactory();
// The archive a handle names, or null.
CArchive* ResolveArchive(ZHandle handle);

// Set while the block device reads by sector: the volumes it opens then are
// not logged (the driver reads a window at a time).
class CAbsoluteReadScope {
 public:
  CAbsoluteReadScope();
  ~CAbsoluteReadScope();
  CAbsoluteReadScope(const CAbsoluteReadScope&) = delete;
  CAbsoluteReadScope& operator=(const CAbsoluteReadScope&) = delete;
  static bool Running();
};

}  // namespace backup
