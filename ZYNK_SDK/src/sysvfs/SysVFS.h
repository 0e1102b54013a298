#pragma once
// The System V family on the inode engine: System V with its EAFS long
// names (16-byte slots, 3-byte block addresses) and HTFS (variable entries,
// 4-byte addresses, 64-bit sizes, short links inside the inode). Neither
// allocates nor frees: files are read, and written inside the blocks they
// own; everything that would need a block, an inode or a changed entry is
// refused before anything is written.
#include <cstdint>

#include "ZYNK_SDK/src/inodefs/InodeFS.h"

namespace ZYNK {

class CSysVFamilyFS : public CInodeFS {
 public:
  // How one member lays itself out.
  struct t_Layout {
    std::uint32_t typeBit;
    std::uint32_t inodeSize;
    bool htfs;
    const char* name;
  };

  CSysVFamilyFS(CMemoryManager* manager, CStrings* strings, CTime* time, const t_Layout& layout)
      : CInodeFS(manager, strings, time), m_layout(layout) {}
  ~CSysVFamilyFS() override;

  CInode* NewInode() override;
  CInodeDirEntry* NewDirEntry() override;
  std::uint32_t GetTypeBit() override { return m_layout.typeBit; }
  std::uint64_t GetFreeBlocks() override;
  std::uint64_t GetTotalBlocks() override;
  bool IsReservedInode(std::uint32_t ino) override { return ino == 2; }
  bool IsValidInode(std::uint32_t ino) override { return ino >= 2 && ino <= m_nInodeCount; }
  bool IsBlockRangeValid(std::uint32_t first, std::uint32_t count) override;
  std::uint8_t* GetLabelField() override { return m_superblock + 512 + 438; }
  std::uint32_t GetLabelLength() override { return 6; }
  void SetWriteTime(std::uint32_t seconds) override;
  void MarkStateNotClean() override;
  void MarkStateClean() override;
  std::uint32_t AllocBlocks(std::uint32_t, std::uint32_t, bool, std::uint32_t* first, std::uint32_t* got) override {
    *first = *got = 0;
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t FreeBlocks(std::uint32_t, std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t AllocInode(std::uint32_t, std::uint16_t, std::uint32_t* ino) override {
    *ino = 0;
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t FreeInode(std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t LocateInode(std::uint32_t ino, std::uint32_t* block, std::uint32_t* offset) override;
  std::uint32_t ReadSuperblock() override;
  bool CanAllocate() override { return false; }
  const char* GetFsName() override { return m_layout.name; }

 private:
  t_Layout m_layout;
  std::uint32_t m_nInodeCount = 0;
  std::uint32_t m_nFirstDataBlock = 0;
};

class CSysVFS final : public CSysVFamilyFS {
 public:
  CSysVFS(CMemoryManager* manager, CStrings* strings, CTime* time);
};

class CHtfsFS final : public CSysVFamilyFS {
 public:
  CHtfsFS(CMemoryManager* manager, CStrings* strings, CTime* time);
};

}  // namespace ZYNK
