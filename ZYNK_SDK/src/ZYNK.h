#pragma once
// The front door of the file-system driver: one instance per volume. It
// mounts a volume with the first driver of the factory table that accepts
// it, resolves paths, and keeps the open file handles and searches.
#include <cstdint>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/FormatParams.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

// Seek origins.
enum SEEKOrig : std::uint32_t {
  SEEK_ORIG_CURRENT = 0,
  SEEK_ORIG_END = 1,
  SEEK_ORIG_START = 2,
};

// File-system type bits of the factory table.
enum : std::uint32_t {
  ZYNK_FS_NTFS = 0x2,
  ZYNK_FS_EXT2 = 0x8,
  ZYNK_FS_FAT12 = 0x10,
  ZYNK_FS_FAT16 = 0x20,
  ZYNK_FS_FAT32 = 0x40,
  ZYNK_FS_SYSV = 0x80,
  ZYNK_FS_HTFS = 0x100,
  ZYNK_FS_REISER = 0x200,
  ZYNK_FS_ISO9660 = 0x400,
  ZYNK_FS_REGISTRY = 0x800,
  ZYNK_FS_ZIP = 0x1000,
  ZYNK_FS_ARCHIVE = 0x2000,
  ZYNK_FS_HFSPLUS = 0x4000,
};

// Open flags.
enum : std::uint32_t {
  ZYNK_OPEN_CREATE = 1,
  ZYNK_OPEN_TRUNCATE = 2,
  ZYNK_OPEN_EXCLUSIVE = 4,
};

// The 88-byte report of a file-system check (CheckFs): status (0 no
// errors, 1 not checked, 2 errors found and not fixed, 3 errors fixed, 4
// minor errors), the driver's file-system type bit, allocation units, files
// and directories, units in bad sectors, bytes of system files and of the
// log, MFT records and the version of an NTFS volume.
struct CHKDSK_INFO {
  LE32 status;
  LE32 fsType;
  LE32 totalUnits;
  LE32 freeUnits;
  LE32 unitSize;
  LE32 files;
  LE32 reserved24;
  LE32 directories;
  LE32 badUnits;
  std::uint8_t reserved36[20];
  LE64 metaBytes;
  LE64 logBytes;
  LE32 mftRecords;
  std::uint8_t reserved76[8];
  std::uint8_t majorVersion, minorVersion;
  std::uint8_t reserved86[2];
};
ZRECORD_SIZE(CHKDSK_INFO, 88);
ZRECORD_OFFSET(CHKDSK_INFO, directories, 28);
ZRECORD_OFFSET(CHKDSK_INFO, metaBytes, 56);
ZRECORD_OFFSET(CHKDSK_INFO, mftRecords, 72);
ZRECORD_OFFSET(CHKDSK_INFO, majorVersion, 84);
// Records of the defragmentation entry point, laid out by its callers.
struct ZYNK_FS_DEFRAG;
struct ZYNK_DEFRAG_REPORT;
struct ZYNK_FILESYSTEM_STATISTICS;

struct FileHandle {
  FileHandle* older;
  FileHandle* newer;
  std::uint64_t position;
  CFSObject* file;
};

class CSearch : public CMemBased {
 public:
  explicit CSearch(CMemoryManager* manager) : CMemBased(manager) {}
  ~CSearch() override { delete m_pEnum; }
  CFSObject* m_pDir = nullptr;
  CEnum* m_pEnum = nullptr;
  CSearch* m_pNext = nullptr;
  CSearch* m_pPrev = nullptr;
};

// One row of the factory table: a type bit and the volume object's factory.
struct t_FsFactory {
  std::uint32_t typeBit;
  CFileSystem* (*create)(CMemoryManager*, CStrings*, CTime*);
};

class CZYNK : public CMemBased, public zynk_noncopyable {
 public:
  explicit CZYNK(CMemoryManager* manager);
  ~CZYNK() override;

  std::uint32_t Init(CStrings* strings, CRWBlock* block, std::uint32_t typeMask, CTime* time, std::uint32_t* outType,
                     std::uint32_t options);

  std::uint32_t Open(void*& handle, STRType type, const void* path, std::uint32_t flags);
  std::uint32_t Close(void* handle);
  std::uint32_t Read(std::uint32_t& done, void* buffer, std::uint32_t length, void* handle);
  std::uint32_t Write(std::uint32_t& done, const void* data, std::uint32_t length, void* handle);
  std::uint32_t Seek(void* handle, const std::uint64_t& offset, SEEKOrig origin);
  std::uint32_t Tell(void* handle, std::uint64_t& position);
  std::uint32_t Flush(void* handle);
  std::uint32_t FlushAll();

  std::uint32_t MkDir(STRType type, const void* path);
  std::uint32_t ChDir(STRType type, const void* path);
  std::uint32_t OpenDir(STRType type, const void* path, void*& handle);
  std::uint32_t CloseDir(void*& handle);
  std::uint32_t FindFirst(STRType type, const void* path, t_FileInfo& entry, void*& search);
  std::uint32_t FindNext(void* search, t_FileInfo& entry);
  std::uint32_t FindClose(void*& search);
  std::uint32_t GetFSObjInfo(STRType type, const void* path, t_FileInfo& entry);
  std::uint32_t RmDir(STRType type, const void* path);
  std::uint32_t Unlink(STRType type, const void* path);
  std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters, std::uint32_t& clusterSize,
                              unsigned char* serial, STRType labelType, void* label, std::uint32_t labelSize,
                              VolumeState* state, std::uint32_t* bytesPerSector);
  // Passes a control code to the volume. The path forms of the per-object
  // codes carry {u32 string type, u32 handle of a registered t_RecordBuffer
  // holding the path}: the path is opened (as a directory, else as a file)
  // and the volume gets the code plus one with the object's handle in the
  // record's first word.
  std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                            std::uint32_t* returned);
  static bool IsPathCode(std::uint32_t code);

  std::uint32_t GetAttr(STRType type, const void* path, std::uint32_t* attributes, std::uint32_t* second);
  std::uint32_t SetAttr(STRType type, const void* path, std::uint32_t attributes);
  std::uint32_t GetTimes(STRType type, const void* path, std::uint64_t* creation, std::uint64_t* access,
                         std::uint64_t* write);
  std::uint32_t SetTimes(STRType type, const void* path, const std::uint64_t* creation, const std::uint64_t* access,
                         const std::uint64_t* write);
  std::uint32_t Rename(STRType type, const void* oldPath, const void* newPath);
  std::uint32_t SetEOF(void* handle);
  std::uint32_t SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label, VolumeState state);

  // Cluster-size limits of a file system for formatting; false for a file
  // system this build cannot format.
  static bool GetFsFormatParameters(std::uint32_t type, const std::uint64_t& sectors, std::uint16_t sectorSize,
                                    t_FormatParams* params);
  // Formats the device as the file system, after a surface check unless
  // quick is set; sector size 0 takes the device's.
  static std::uint32_t FormatFs(std::uint32_t type, CMemoryManager* manager, CStrings* strings, CRWBlock* block,
                                CTime* time, IMessage* message, bool quick, std::uint16_t sectorSize,
                                std::uint32_t clusterSize, STRType labelType, const void* label,
                                const OptFormat* options);
  // Checks a volume without mounting it for the caller; NTFS volumes are
  // checked read-only (repairs are not made), other kinds answer "not
  // supported".
  static std::uint32_t CheckFs(std::uint32_t type, CMemoryManager* manager, CStrings* strings, CRWBlock* block,
                               CTime* time, IMessage* message, bool write, bool option, CHKDSK_INFO& report);
  // Defragments an NTFS volume; other kinds answer "not supported".
  static std::uint32_t DefragFs(std::uint32_t type, CMemoryManager* manager, CRWBlock* block, CStrings* strings,
                                CTime* time, IMessage* message, const ZYNK_FS_DEFRAG* options,
                                ZYNK_DEFRAG_REPORT* report, std::uint32_t reportSize, std::uint32_t* sizeUsed,
                                ZYNK_FILESYSTEM_STATISTICS* statistics);

  // The file object behind a handle (null when it is no open handle).
  CFSObject* GetFileObject(void* handle) const;
  CFileSystem* GetVolume() const { return m_pVolume; }

  std::uint32_t LookupPath(STRType type, const void* path, CFSObject** directory, bool wantName, void* nameBuffer,
                           std::uint16_t bufferSize, std::uint32_t* nameLength);
  std::uint32_t ReleaseDir(CFSObject** directory);
  std::uint32_t AddRefChain(CFSObject* start, CFSObject* root);
  bool IsOpenHandle(const void* p) const;
  bool IsFindHandle(const void* p) const;

  // The table the instance tries, in order.
  static const t_FsFactory* GetFactoryTable(std::uint32_t* rows);

 private:
  // One request as one change of the volume: a journalling file system
  // commits its writes together (CFileSystem::BeginChange).
  template <typename F>
  std::uint32_t AsChange(F work) {
    CFileSystem* volume = m_pVolume;
    if (volume == nullptr) return work();
    // The request runs even when what came before it could not be
    // committed: its own writes are refused then, and what it holds (a
    // handle to close) is still released.
    const std::uint32_t begun = volume->BeginChange();
    const std::uint32_t rc = work();
    const std::uint32_t ended = volume->EndChange();
    return begun != 0 ? begun : rc != 0 ? rc : ended;
  }
  void CloseFileObject(CFSObject* file);

  FileHandle* m_pNewestHandle = nullptr;
  CSearch* m_pFirstSearch = nullptr;
  CFileSystem* m_pVolume = nullptr;
  CStrings* m_pStrings = nullptr;
  int m_nOpenMode = 1;
  std::uint32_t m_nType = 0;
};

}  // namespace ZYNK
