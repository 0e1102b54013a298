#pragma once
// The driver API library's instance manager: one mounted driver instance per
// block device, shared by the files and searches open on it, and the file
// objects behind the C interface's file handles.
#include <cstdint>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/FileInfo.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"

class CZYNKManager;
class CArcZYNKFile;

// One mounted device; a plain record from the C allocator.
struct _ZYNK_ITEM {
  ZYNK::CZYNK* zynk;
  ZYNK::CRWBlock* block;
  _ZYNK_ITEM* next;
  _ZYNK_ITEM* prev;
  std::int32_t searches;
  std::int32_t files;
};

// A search in progress: the device and the driver's search handle.
struct _ZYNK_SEARCH {
  ZYNK::CRWBlock* block;
  void* search;
};

// File-system type bits the library looks at (control code 1).
enum : std::uint32_t {
  ZYNKAPI_FS_EXT2 = 0x8,
  ZYNKAPI_FS_FAT_ANY = 0x70,
  ZYNKAPI_FS_REISER = 0x200,
};
inline constexpr std::uint64_t kZynkNoSizeLimit = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::uint64_t kZynkFatSizeLimit = 0x7FFFFE00ull;

class CZYNKFile : public ZYNK::CMemBased {
 public:
  CZYNKFile(ZYNK::CMemoryManager* memory, ZYNK::CRWBlock* block, CZYNKManager* manager);
  ~CZYNKFile() override;

  std::uint32_t Open(unsigned char pathType, const void* path, const char* mode);
  std::uint32_t Read(void* buffer, std::uint32_t length, std::uint32_t* done);
  std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* done);
  std::uint32_t Flush();
  std::uint32_t Close();
  std::uint32_t SetEOF();
  std::uint32_t GetFilePointer(std::uint64_t* position);
  std::uint32_t SetFilePointer(std::uint64_t offset, std::uint32_t origin);
  std::uint64_t GetMaxFileSize();

  CZYNKManager* GetZYNKManager() const { return m_pManager; }
  void* GetInternalHandle() const { return m_pHandle; }
  ZYNK::CZYNK* GetZYNK() const { return m_pZynk; }
  ZYNK::CRWBlock* GetBlock() const { return m_pBlock; }
  // Forgets the instance and manager when they are deleted under the file
  // (the device went away, the library stopped): later calls answer
  // 0xA0000111 instead of reaching freed objects.
  void Detach() {
    m_pZynk = nullptr;
    m_pManager = nullptr;
    m_pHandle = nullptr;
  }

 private:
  ZYNK::CRWBlock* m_pBlock;
  CZYNKManager* m_pManager;
  ZYNK::CZYNK* m_pZynk;
  void* m_pHandle = nullptr;
};

class CZYNKManager : public ZYNK::CMemBased {
 public:
  CZYNKManager(std::uint32_t (*blockType)(ZYNK::CRWBlock*), ZYNK::CMemoryManager* memory, ZYNK::CStrings* strings,
               ZYNK::CTime* time);
  ~CZYNKManager() override;

  // Driver instances.
  ZYNK::CZYNK* GetZYNK(ZYNK::CRWBlock* block);
  std::uint32_t InsertZYNK(ZYNK::CZYNK* zynk, ZYNK::CRWBlock* block);
  void DeleteZYNK(ZYNK::CZYNK* zynk);
  void DeleteZYNK(ZYNK::CRWBlock* block);
  void UpdateZYNKSearchCount(ZYNK::CZYNK* zynk, bool add);
  void UpdateZYNKFileCount(ZYNK::CZYNK* zynk, bool add);
  std::uint32_t GetRWBlockType(ZYNK::CRWBlock* block);
  _ZYNK_ITEM* GetFirstZYNK() const { return m_pFirst; }
  _ZYNK_ITEM* GetNextZYNK(const _ZYNK_ITEM* item) const { return item != nullptr ? item->next : nullptr; }
  static ZYNK::STRType ConvertStrType(unsigned char type);
  static ZYNK::STRType ConvertStrType(ZYNK::STRType type);
  std::uint32_t GetLastError() const { return m_nLastError; }
  ZYNK::CStrings* GetStringsManager() const { return m_pStrings; }

  // Objects.
  CZYNKFile* CreateFileObject(ZYNK::CRWBlock* block);
  std::uint32_t DeleteFileObject(CZYNKFile* file);
  CArcZYNKFile* CreateArcFileObject(ZYNK::CRWBlock* block);

  // Path operations.
  std::uint32_t CreateDir(ZYNK::CRWBlock* block, unsigned char type, const void* path);
  std::uint32_t DeleteDir(ZYNK::CRWBlock* block, unsigned char type, const void* path);
  std::uint32_t DeleteFile(ZYNK::CRWBlock* block, unsigned char type, const void* path);
  std::uint32_t RenameFile(ZYNK::CRWBlock* block, unsigned char type, const void* oldPath, const void* newPath);
  std::uint32_t SetFileAttrib(ZYNK::CRWBlock* block, unsigned char type, const void* path, std::uint32_t attributes);
  std::uint32_t GetFileAttrib(ZYNK::CRWBlock* block, unsigned char type, const void* path, std::uint32_t* attributes,
                              std::uint32_t* second);
  std::uint32_t SetTimes(ZYNK::CRWBlock* block, unsigned char type, const void* path, std::uint32_t creationLow,
                         std::uint32_t creationHigh, std::uint32_t modificationLow, std::uint32_t modificationHigh,
                         std::uint32_t accessLow, std::uint32_t accessHigh);
  std::uint32_t GetTimes(ZYNK::CRWBlock* block, unsigned char type, const void* path, std::uint32_t* creationLow,
                         std::uint32_t* creationHigh, std::uint32_t* modificationLow,
                         std::uint32_t* modificationHigh, std::uint32_t* accessLow, std::uint32_t* accessHigh);
  std::uint32_t FindFirst(ZYNK::CRWBlock* block, unsigned char type, const void* mask, ZYNK::t_FileInfo* info,
                          void** search);
  std::uint32_t FindNext(void* search, ZYNK::t_FileInfo* info);
  std::uint32_t FindClose(void* search);
  std::uint32_t GetObjInfo(ZYNK::CRWBlock* block, unsigned char type, const void* path, ZYNK::t_FileInfo* info);
  std::uint32_t FsIoControl(ZYNK::CRWBlock* block, std::uint32_t code, const void* in, std::uint32_t inSize,
                            void* out, std::uint32_t outSize, std::uint32_t* returned);
  std::uint32_t SetDirty(ZYNK::CRWBlock* block);
  std::uint64_t GetMediaFreeSpace(ZYNK::CRWBlock* block);
  std::uint32_t MergeFile(ZYNK::CRWBlock* block, unsigned char type, const void* target, const void* source);
  std::uint32_t CopyFile(ZYNK::CRWBlock* block, unsigned char type, const void* source, const void* target);

  // A byte path the volume takes as UTF-16 comes back converted into
  // `converted` (freed by the caller) with type 2; otherwise as it was.
  // 0, 0xA0000101 (not UTF-8) or 0xA0000107.
  std::uint32_t ConvertPath(ZYNK::CZYNK* zynk, unsigned char* type, const void** path, void** converted);
  // The volume's file-system type bits (control code 1), 0 when it names none.
  static std::uint32_t VolumeType(ZYNK::CZYNK* zynk);

 private:
  _ZYNK_ITEM* FindItem(const ZYNK::CZYNK* zynk) const;
  void FreeItem(_ZYNK_ITEM* item);

  _ZYNK_ITEM* m_pFirst = nullptr;
  std::uint32_t (*m_pBlockType)(ZYNK::CRWBlock*);
  ZYNK::CMemoryManager* m_pMemory;
  ZYNK::CStrings* m_pStrings;
  ZYNK::CTime* m_pTime;
  std::uint32_t m_nLastError = 0;
};
