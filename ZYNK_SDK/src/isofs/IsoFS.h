#pragma once
// The ISO 9660 reader: the primary volume descriptor's tree, read-only.
// Names are the directory records' own, shown without the version 1 and
// with another version moved before the extension; the pieces of a file
// recorded in several extents are joined into one file.
#include <cstdint>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

class CIsoFS;

// One extent of a file's data.
struct t_IsoExtent {
  std::uint32_t block;
  std::uint32_t length;
};

// A directory entry as the scan finds it: the records of a file recorded
// in pieces are joined.
struct t_IsoEntry {
  static constexpr std::uint32_t kMaxExtents = 64;
  std::uint8_t name[256];  // host name, zero-terminated
  std::uint32_t nameLength;
  std::uint8_t flags;
  std::uint8_t date[7];
  std::uint64_t size;
  std::uint32_t extentCount;
  t_IsoExtent extents[kMaxExtents];
  std::uint32_t position;  // byte position of its first record in the directory
  std::uint32_t next;      // byte position after its last record
};

class CIsoFS final : public CFileSystem {
 public:
  CIsoFS(CMemoryManager* manager, CStrings* strings, CTime* time) : CFileSystem(manager, strings, time) {}
  ~CIsoFS() override;

  std::uint32_t Mount(CRWBlock* block, std::uint32_t options) override;
  std::uint32_t OpenRoot() override;
  std::uint32_t Flush() override { return 0; }
  std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters, std::uint32_t& clusterSize,
                              unsigned char* serial, STRType labelType, void* label, std::uint32_t labelSize,
                              VolumeState* state, std::uint32_t* bytesPerSector) override;
  std::uint32_t SetVolumeInfo(const unsigned char*, STRType, const void*, VolumeState) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) override;

  std::uint32_t BlockSize() const { return m_nBlockSize; }
  std::uint32_t TotalBlocks() const { return m_nTotalBlocks; }
  CRWBlock* Device() const { return m_pBlock; }
  // Checks one directory record at p with `room` bytes left for it: 0, a
  // malformed record (its both-endian fields, its length) 0xA0000117, an
  // extent that passes the end of the image 0xA000011C.
  std::uint32_t CheckRecord(const std::uint8_t* p, std::uint32_t room) const;

 private:
  std::uint8_t* m_pDescriptor = nullptr;
  CRWBlock* m_pBlock = nullptr;
  std::uint32_t m_nBlockSize = 2048;
  std::uint32_t m_nTotalBlocks = 0;
  // The blocks extents may use: the volume's, and no more than the image has.
  std::uint64_t m_nUsableBlocks = 0;
};

class CIsoDir final : public CDir {
 public:
  CIsoDir(CIsoFS* volume, const t_IsoEntry& entry);
  ~CIsoDir() override;

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t GetId() override { return m_nExtent; }
  std::uint32_t Flush(bool release) override;

  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateDir(STRType, const void*, std::uint32_t, CFSObject**) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t CreateFile(STRType, const void*, std::uint32_t, CFSObject**) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t Delete(STRType, const void*, std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) override;
  std::uint32_t GetNextEntry(CEnum* e, t_FileInfo* info) override;
  std::uint32_t GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) override;
  std::uint32_t SetEntryInfo(STRType, const void*, std::uint32_t, const t_FileInfo*, std::uint32_t) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t Rename(STRType, const void*, std::uint32_t, STRType, CFSObject*, const void*, std::uint32_t) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) override;

  // The next entry from a byte position whose host name matches (mask: a
  // listing mask); 0xA000010E at the end.
  std::uint32_t Scan(const std::uint8_t* name, bool mask, std::uint32_t from, t_IsoEntry* out);
  void SetSelf(const t_IsoEntry& e) { m_self = e; }

 private:
  std::uint32_t Lookup(STRType type, const void* name, std::uint32_t length, t_IsoEntry* out);
  std::uint32_t OpenChild(STRType type, const void* name, std::uint32_t length, bool wantDir, CFSObject** out);

  CIsoFS* m_pVolume;
  std::uint32_t m_nExtent, m_nLength;
  std::uint8_t* m_pBuffer = nullptr;
  std::uint32_t m_nBufferBlock = 0xFFFFFFFF;
  t_IsoEntry m_self;
};

class CIsoFile final : public CFile {
 public:
  CIsoFile(CIsoFS* volume, const t_IsoEntry& entry);
  ~CIsoFile() override;

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t GetId() override { return m_entry.extents[0].block; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) override;
  std::uint32_t SetSize(const std::uint64_t*, const std::uint64_t*) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t*, std::uint32_t*, const void*, std::uint32_t) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }

 private:
  CIsoFS* m_pVolume;
  t_IsoEntry m_entry;
  std::uint8_t* m_pBuffer = nullptr;
  std::uint64_t m_nBufferBlock = ~0ULL;
};

class CIsoEnum final : public CEnum {
 public:
  explicit CIsoEnum(CMemoryManager* manager) : CEnum(manager) {}
  ~CIsoEnum() override;
  std::uint8_t* m_pMask = nullptr;
};

// The host name of a record's name bytes (README.TXT;2 -> README_2.TXT);
// false for a name no path may carry ("/", NUL, "." or "..").
bool IsoHostName(const std::uint8_t* name, std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength);
// A recording date (7 bytes) as 100-ns units since 1601; 0 before 1980.
std::uint64_t IsoDateToFileTime(const std::uint8_t* date);

}  // namespace ZYNK
