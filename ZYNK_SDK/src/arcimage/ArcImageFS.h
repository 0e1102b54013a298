#pragma once
// Archive images as volumes: the folders and files of a backup archive that
// the host has opened, listed and read through the host's archive objects
// (ArcObjects.h). File data comes from the host's streams as a run of
// zlib-compressed chunks, decompressed one chunk at a time. Nothing is
// written but new folders and re-created files, through the host.
#include <cstdint>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "ZYNK_SDK/src/arcimage/ArcObjects.h"

namespace ZYNK {

class CArcImageFS final : public CFileSystem {
 public:
  CArcImageFS(CMemoryManager* manager, CStrings* strings, CTime* time) : CFileSystem(manager, strings, time) {}
  ~CArcImageFS() override;

  std::uint32_t Mount(CRWBlock* block, std::uint32_t options) override;
  std::uint32_t OpenRoot() override;
  std::uint32_t CloseRoot() override;
  std::uint32_t Flush() override { return 0; }
  std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters, std::uint32_t& clusterSize,
                              unsigned char* serial, STRType labelType, void* label, std::uint32_t labelSize,
                              VolumeState* state, std::uint32_t* bytesPerSector) override;
  std::uint32_t SetVolumeInfo(const unsigned char*, STRType, const void*, VolumeState) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) override;

  IArcObject* PathIndex() const { return m_pPathIndex; }

 private:
  CRWBlock* m_pBlock = nullptr;
  IArcObject* m_pPathIndex = nullptr;
  IArcObject* m_pRootFolder = nullptr;
};

class CArcImageDir final : public CDir {
 public:
  CArcImageDir(CArcImageFS* volume, IArcObject* folder);
  ~CArcImageDir() override;

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t GetId() override { return 0; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t Delete(STRType, const void*, std::uint32_t) override { return ZYNK_ERR_NOT_IMPLEMENTED; }
  std::uint32_t CreateLink(CFSObject*, STRType, const void*, std::uint32_t) override {
    return ZYNK_ERR_NOT_IMPLEMENTED;
  }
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

 private:
  // The path the host's index knows a child of this folder by.
  std::uint32_t ChildPath(STRType type, const void* name, std::uint32_t length, char* out, std::uint32_t room);
  // The child's item (referenced) and what it tells of itself.
  std::uint32_t Lookup(STRType type, const void* name, std::uint32_t length, IArcObject** item,
                       t_ArcItemInfo* info);

  CArcImageFS* m_pVolume;
  IArcObject* m_pFolder;
};

class CArcImageFile final : public CFile {
 public:
  CArcImageFile(CArcImageFS* volume, IArcObject* stream);
  ~CArcImageFile() override;

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t GetId() override;
  std::uint32_t Flush(bool release) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) override;
  std::uint32_t SetSize(const std::uint64_t*, const std::uint64_t*) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t*, std::uint32_t*, const void*, std::uint32_t) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t MapClusters(const std::uint64_t*, bool, std::uint32_t*, std::uint64_t*) override {
    return ZYNK_ERR_NOT_IMPLEMENTED;
  }
  std::uint32_t ExchangeData(CFSObject*) override { return ZYNK_ERR_NOT_IMPLEMENTED; }

  std::uint64_t ItemId();

 private:
  // The next chunk into the plain buffer; *have false at the end of the data.
  std::uint32_t NextChunk(bool* have);

  CArcImageFS* m_pVolume;
  IArcObject* m_pStream;
  static constexpr std::uint32_t kChunkRoom = 65536;
  std::uint8_t* m_pPacked = nullptr;
  std::uint8_t* m_pPlain = nullptr;
  std::uint64_t m_nChunkStart = ~0ULL;  // file offset of the chunk held; all ones: none
  std::uint64_t m_nChunkLength = 0;
};

class CArcImageEnum final : public CEnum {
 public:
  explicit CArcImageEnum(CMemoryManager* manager) : CEnum(manager) {}
  ~CArcImageEnum() override;
  char* m_pMask = nullptr;  // null: every item
  std::uint32_t m_nMaskLength = 0;
  IArcObject* m_pItems = nullptr;
};

}  // namespace ZYNK
