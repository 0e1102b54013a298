#pragma once
// A registry hive as a volume: keys are directories, values are files whose
// contents are the value's data (the unnamed value is the file
// "(default)"), value types are read and set through control codes. The
// hive library (reg/) holds the hive in memory and writes it back at flush.
#include <cstdint>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "reg/src/RegHive.h"

namespace ZYNK {

class CRegFile;

// The hive file over the driver's block device, in 512-byte blocks.
class CRegDeviceFile final : public IRegHiveFile {
 public:
  CRegDeviceFile(CMemoryManager* manager, CRWBlock* device) : m_pManager(manager), m_pDevice(device) {}
  void* Alloc(std::uint32_t size) override { return m_pManager->Malloc(size); }
  void Free(void* block) override {
    if (block != nullptr) m_pManager->Free(block);
  }
  EngineError Read(std::uint32_t offset, void* buffer, std::uint32_t length) override;
  EngineError Write(std::uint32_t offset, const void* buffer, std::uint32_t length) override;
  EngineError SetSize(std::uint32_t bytes) override;
  void Log(int, const char*, ...) override {}

 private:
  EngineError Transfer(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length, bool write);
  EngineError TransferBlocks(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length, bool write);

  CMemoryManager* m_pManager;
  CRWBlock* m_pDevice;
};

class CRegFS final : public CFileSystem {
 public:
  CRegFS(CMemoryManager* manager, CStrings* strings, CTime* time) : CFileSystem(manager, strings, time) {}
  ~CRegFS() override;

  std::uint32_t Mount(CRWBlock* block, std::uint32_t options) override;
  std::uint32_t OpenRoot() override;
  std::uint32_t Flush() override;
  std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters, std::uint32_t& clusterSize,
                              unsigned char* serial, STRType labelType, void* label, std::uint32_t labelSize,
                              VolumeState* state, std::uint32_t* bytesPerSector) override;
  std::uint32_t SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                              VolumeState state) override;
  std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) override;

  CRegHive* Hive() const { return m_pHive; }
  bool MayWrite() const { return m_pHive != nullptr && !m_bReadOnly; }

 private:
  CRWBlock* m_pBlock = nullptr;
  CRegDeviceFile* m_pFile = nullptr;
  CRegHive* m_pHive = nullptr;
  bool m_bReadOnly = false;
};

class CRegDir final : public CDir {
 public:
  CRegDir(CRegFS* volume, std::uint32_t key)
      : CDir(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume), m_nKey(key) {}
  ~CRegDir() override;

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_NOT_IMPLEMENTED; }
  std::uint32_t GetId() override { return m_pVolume->Hive()->KeyOffset(m_nKey); }
  std::uint32_t Flush(bool release) override;
  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t Delete(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) override;
  std::uint32_t GetNextEntry(CEnum* e, t_FileInfo* info) override;
  std::uint32_t GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) override;
  std::uint32_t SetEntryInfo(STRType, const void*, std::uint32_t, const t_FileInfo*, std::uint32_t) override {
    return ZYNK_ERR_NOT_IMPLEMENTED;
  }
  std::uint32_t Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                       CFSObject* target, const void* newName, std::uint32_t newLength) override;
  std::uint32_t GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) override;

  std::uint32_t Key() const { return m_nKey; }

 private:
  // A name as the hive library takes it; "(default)" is the unnamed value
  // when `value` is set.
  std::uint32_t ToName(STRType type, const void* name, std::uint32_t length, bool value, RegName* out,
                       std::uint16_t* units);
  std::uint32_t FindKey(const RegName& name, std::uint32_t* key);
  std::uint32_t FindValue(const RegName& name, std::uint32_t* vk);
  std::uint32_t KeyInfo(std::uint32_t key, t_FileInfo* info);
  std::uint32_t ValueInfo(std::uint32_t vk, t_FileInfo* info);
  CFSObject* FindOpenByName(const RegName& name, bool dir);

  CRegFS* m_pVolume;
  std::uint32_t m_nKey;  // 0: the root
};

class CRegFile final : public CFile {
 public:
  CRegFile(CRegFS* volume, std::uint32_t key)
      : CFile(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume), m_nKey(key) {}
  ~CRegFile() override;

  // The value's name as stored (empty for the unnamed value).
  std::uint32_t SetValueName(const RegName& name);
  RegName ValueName() const { return RegName{m_pValueName, m_bUtf16, m_nValueNameLength}; }

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_NOT_IMPLEMENTED; }
  std::uint32_t GetId() override;
  std::uint32_t Flush(bool release) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) override;
  std::uint32_t SetSize(const std::uint64_t* size, const std::uint64_t* validSize) override;
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                      std::uint32_t length) override;

  std::uint32_t GetType(std::uint32_t* type);
  std::uint32_t SetType(std::uint32_t type);

 private:
  // The value's data and type, read whole.
  std::uint32_t Load(std::uint8_t** data, std::uint32_t* size, std::uint32_t* type);
  std::uint32_t Store(const std::uint8_t* data, std::uint32_t size, std::uint32_t type);

  CRegFS* m_pVolume;
  std::uint32_t m_nKey;
  void* m_pValueName = nullptr;
  bool m_bUtf16 = false;
  std::uint32_t m_nValueNameLength = 0;
};

class CRegEnum final : public CEnum {
 public:
  explicit CRegEnum(CMemoryManager* manager) : CEnum(manager) {}
  ~CRegEnum() override;
  std::uint16_t* m_pMask = nullptr;  // UTF-16, zero-terminated
};

// The driver's code for a hive library result.
std::uint32_t RegResult(EngineError e);

}  // namespace ZYNK
