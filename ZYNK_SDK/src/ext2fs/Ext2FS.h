#pragma once
// The ext2/ext3 driver: the ext2 layout plugged into the inode engine, with
// its own block and inode allocation. An ext3 volume is served as ext2 (its
// journal is neither replayed nor written), so a volume whose journal needs
// recovery, or one with features this driver cannot keep, is read-only or
// refused.
#include <cstdint>

#include "ZYNK_SDK/src/ext2fs/Ext3Journal.h"
#include "ZYNK_SDK/src/inodefs/InodeFS.h"
#include "common/Ext2Records.h"

namespace ZYNK {

class CExt2FS final : public CInodeFS {
 public:
  CExt2FS(CMemoryManager* manager, CStrings* strings, CTime* time) : CInodeFS(manager, strings, time) {}
  ~CExt2FS() override;

  CInode* NewInode() override;
  CInodeDirEntry* NewDirEntry() override;
  std::uint32_t GetTypeBit() override;
  std::uint64_t GetFreeBlocks() override;
  std::uint64_t GetTotalBlocks() override;
  bool IsReservedInode(std::uint32_t ino) override;
  bool IsValidInode(std::uint32_t ino) override;
  bool IsBlockRangeValid(std::uint32_t first, std::uint32_t count) override;
  std::uint8_t* GetLabelField() override { return m_superblock + 120; }
  std::uint32_t GetLabelLength() override { return 16; }
  void SetWriteTime(std::uint32_t seconds) override;
  void MarkStateNotClean() override;
  void MarkStateClean() override;
  void MarkStateError() override;
  std::uint64_t LayoutSizeLimit() override;
  std::uint8_t* GetUuidField() override { return m_superblock + 104; }
  std::uint32_t GetUuidLength() override { return 16; }
  std::uint32_t AllocBlocks(std::uint32_t goal, std::uint32_t count, bool isDirectory, std::uint32_t* first,
                            std::uint32_t* got) override;
  std::uint32_t FreeBlocks(std::uint32_t first, std::uint32_t count) override;
  std::uint32_t AllocInode(std::uint32_t parent, std::uint16_t mode, std::uint32_t* ino) override;
  std::uint32_t FreeInode(std::uint32_t ino) override;
  std::uint32_t LocateInode(std::uint32_t ino, std::uint32_t* block, std::uint32_t* offset) override;
  std::uint32_t ReadSuperblock() override;
  std::uint32_t GoalOfInode(std::uint32_t ino) override;
  std::uint32_t CheckRelease(CInode* inode) override;
  const char* GetFsName() override;

  bool HasFileTypes() const;
  bool HasLargeFiles() const;

  // The ext3 journal (inode 8), made in the volume's free blocks or taken
  // away again. The primary superblock is the one write that makes the
  // change: an add writes it last, after the journal, inode 8 and the
  // bitmaps; a removal writes it first, then frees the blocks.
  std::uint32_t AddJournal(ZYNKJournalProgress progress);
  std::uint32_t RemoveJournal();

 private:
  // Writes the superblock as it stands in memory to every backup group.
  std::uint32_t WriteSuperCopies();
  // The first `count` free blocks in block order, the bitmaps unchanged.
  std::uint32_t FindFreeBlocks(std::uint32_t count, std::uint32_t* out);
  // Marks blocks (ascending) used in the bitmaps, descriptors and superblock.
  std::uint32_t TakeBlocks(const std::uint32_t* blocks, std::uint32_t count);
  std::uint32_t Sb32(std::uint32_t offset) const;
  void SetSb32(std::uint32_t offset, std::uint32_t value);
  // Descriptor g, read on first use and held; dirty ones go back with
  // WriteGroups.
  std::uint32_t GetGroup(std::uint32_t g, std::uint8_t** descriptor);
  void MarkGroupDirty(std::uint32_t g);
  std::uint32_t WriteGroups();
  std::uint32_t FindInGroup(std::uint32_t g, std::uint32_t from, std::uint32_t window, std::uint32_t* bit);
  void DropGroupCache();

  struct t_GroupBlock {
    std::uint8_t* buffer;
    std::uint8_t dirty;
  };
  t_GroupBlock* m_pGroupBlocks = nullptr;
  std::uint32_t m_nGroups = 0;
  std::uint32_t m_nDescPerBlock = 0;
  std::uint32_t m_nGroupBlockCount = 0;
  std::uint32_t m_nFirstInode = 11;
};

}  // namespace ZYNK
