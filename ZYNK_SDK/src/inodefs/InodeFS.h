#pragma once
// The engine shared by the Unix-style file systems (ext2/ext3 and the System
// V family): a volume with a small block-buffer pool and an inode cache, the
// block map with direct and indirect blocks, truncation, and the directory,
// file and listing objects. Each file system plugs in its superblock, inode
// and directory-entry layouts and its allocator through the virtual slots.
#include <cstdint>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

class CInodeFS;
class CInodeDir;

// Mode word: type in the top four bits.
enum : std::uint16_t {
  INODE_TYPE_MASK = 0xF000,
  INODE_FIFO = 0x1000,
  INODE_CHAR = 0x2000,
  INODE_DIR = 0x4000,
  INODE_BLOCK = 0x6000,
  INODE_FILE = 0x8000,
  INODE_SYMLINK = 0xA000,
  INODE_SOCKET = 0xC000,
};

// File type of a directory entry for a mode word (0 for an unknown type).
std::uint8_t EntryTypeOfMode(std::uint16_t mode);

// An inode held in memory. The layout plug-in says where each field of its
// disk inode lies; the engine only works through these slots.
class CInode : public CMemBased {
 public:
  explicit CInode(CMemoryManager* manager) : CMemBased(manager) {}
  ~CInode() override;

  virtual std::uint32_t GetDirectCount() = 0;
  virtual std::uint32_t GetBlockAddr(std::uint32_t i) = 0;
  virtual void SetBlockAddr(std::uint32_t i, std::uint32_t block) = 0;
  virtual void LoadDiskInode(const std::uint8_t* source) = 0;
  virtual void StoreDiskInode(std::uint8_t* target) = 0;
  // Whether the size has a high half for this inode.
  virtual bool HasSizeHigh() = 0;
  virtual std::uint64_t GetSize() = 0;
  virtual void SetSizeField(std::uint64_t size) = 0;
  virtual std::uint32_t GetAccessTime() = 0;
  virtual void SetAccessTime(std::uint32_t t) = 0;
  virtual std::uint32_t GetChangeTime() = 0;
  virtual void SetChangeTime(std::uint32_t t) = 0;
  virtual std::uint32_t GetModifyTime() = 0;
  virtual void SetModifyTime(std::uint32_t t) = 0;
  virtual std::uint16_t GetMode() = 0;
  virtual void SetMode(std::uint16_t mode) = 0;
  virtual std::uint16_t GetLinkCount() = 0;
  virtual void SetLinkCount(std::uint16_t n) = 0;
  // True for a symbolic link whose text lies inside the disk inode.
  virtual bool GetInlineData(std::uint8_t** text, std::uint32_t* capacity) = 0;
  // Blocks allocated to (positive) or freed from (negative) the inode,
  // indirect blocks included, for layouts that count them.
  virtual void CountBlocks(std::int64_t blocks) {}
  // Directory changes that the layout's index would not follow.
  virtual void DropDirIndex() {}

  void FillInfo(t_FileInfo* info);
  // Applies the fields of a record; the inode is marked dirty when changed.
  void ApplyInfo(const t_FileInfo* info, std::uint32_t fields, std::uint16_t umask);

  bool IsDir() { return (GetMode() & INODE_TYPE_MASK) == INODE_DIR; }
  bool IsRegular() { return (GetMode() & INODE_TYPE_MASK) == INODE_FILE; }
  bool IsSymlink() { return (GetMode() & INODE_TYPE_MASK) == INODE_SYMLINK; }

  std::uint8_t m_bDirty = 0;
  std::uint8_t m_bTrimPending = 0;
  std::uint32_t m_nLastLogical = 0, m_nLastPhysical = 0;
  std::uint32_t m_nRefs = 0, m_nAge = 0;
  CInode* m_pPrev = nullptr;
  CInode* m_pNext = nullptr;
  CInodeFS* m_pVolume = nullptr;
  std::uint32_t m_nIno = 0;
};

// Reads and writes one entry inside a directory block; the layout plug-in
// gives the entry's form.
class CInodeDirEntry : public CMemBased {
 public:
  explicit CInodeDirEntry(CMemoryManager* manager) : CMemBased(manager) {}
  ~CInodeDirEntry() override = default;
  virtual std::uint8_t GetFileType() = 0;
  // Bytes an entry with a name of that length needs.
  virtual std::uint32_t GetEntrySize(std::uint32_t nameLength) = 0;
  // Writes a new entry of the given record length with inode 0: over the
  // current entry (reuseWhole), or after it once it is cut to its own size.
  // The accessor then points at the new entry.
  virtual void SetName(const std::uint8_t* name, std::uint32_t nameLength, std::uint32_t recordLength,
                       bool reuseWhole) = 0;
  virtual void SetInode(std::uint32_t ino, std::uint8_t fileType) = 0;
  virtual std::uint32_t GetRecordLength() = 0;
  virtual void SetRecordLength(std::uint32_t n) = 0;
  virtual const std::uint8_t* GetNameText() = 0;
  virtual std::uint32_t GetNameLength() = 0;
  virtual std::uint32_t GetInode() = 0;

  std::uint8_t* m_pEntry = nullptr;
  // The end of the block the entry lies in: an entry never reads past it.
  std::uint8_t* m_pEnd = nullptr;
};

// Where a directory scan stopped.
struct t_DirSlot {
  std::uint8_t* buffer = nullptr;  // the block, held for the caller
  std::uint32_t block = 0;         // its physical number
  std::uint32_t position = 0;      // byte position of the entry in the directory
  CInodeDirEntry* entry = nullptr;
};

class CInodeFS : public CFileSystem {
 public:
  CInodeFS(CMemoryManager* manager, CStrings* strings, CTime* time);
  ~CInodeFS() override;

  std::uint32_t Mount(CRWBlock* block, std::uint32_t options) override;
  std::uint32_t OpenRoot() override;
  std::uint32_t CloseRoot() override;
  std::uint32_t Flush() override;
  std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters, std::uint32_t& clusterSize,
                              unsigned char* serial, STRType labelType, void* label, std::uint32_t labelSize,
                              VolumeState* state, std::uint32_t* bytesPerSector) override;
  std::uint32_t SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                              VolumeState state) override;
  std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) override;

  // ---- layout slots ----
  virtual CInode* NewInode() = 0;
  virtual CInodeDirEntry* NewDirEntry() = 0;
  virtual std::uint32_t GetTypeBit() = 0;
  virtual std::uint64_t GetFreeBlocks() = 0;
  virtual std::uint64_t GetTotalBlocks() = 0;
  virtual std::uint32_t GetRootInode() { return 2; }
  virtual std::uint32_t GetMaxNameLength() { return 255; }
  virtual bool IsReservedInode(std::uint32_t ino) = 0;
  virtual bool IsValidInode(std::uint32_t ino) = 0;
  virtual bool IsBlockRangeValid(std::uint32_t first, std::uint32_t count) = 0;
  virtual std::uint8_t* GetLabelField() = 0;
  virtual std::uint32_t GetLabelLength() = 0;
  virtual void SetWriteTime(std::uint32_t seconds) = 0;
  virtual void MarkStateNotClean() = 0;
  virtual void MarkStateClean() = 0;
  // Marks the volume as having errors, for its checker to find.
  virtual void MarkStateError() {}
  virtual std::uint8_t* GetUuidField() { return nullptr; }
  virtual std::uint32_t GetUuidLength() { return 0; }
  virtual std::uint32_t AllocBlocks(std::uint32_t goal, std::uint32_t count, bool isDirectory, std::uint32_t* first,
                                    std::uint32_t* got) = 0;
  virtual std::uint32_t FreeBlocks(std::uint32_t first, std::uint32_t count) = 0;
  virtual std::uint32_t AllocInode(std::uint32_t parent, std::uint16_t mode, std::uint32_t* ino) = 0;
  virtual std::uint32_t FreeInode(std::uint32_t ino) = 0;
  virtual std::uint32_t LocateInode(std::uint32_t ino, std::uint32_t* block, std::uint32_t* offset) = 0;
  virtual std::uint32_t ReadSuperblock() = 0;
  // Blocks the volume's allocator or inode layout cannot change safely make
  // the whole volume read-only.
  virtual bool MayWrite() { return m_pBlock != nullptr && !m_pBlock->IsReadOnly() && m_bWritable; }
  // Names compared byte for byte: these file systems are case-sensitive.
  virtual bool NamesMatch(const std::uint8_t* a, std::uint32_t na, const std::uint8_t* b, std::uint32_t nb);
  // Layouts that cannot allocate, free or change entries serve writes inside
  // existing blocks only; everything else is refused before any write.
  virtual bool CanAllocate() { return true; }

  // ---- engine services ----
  std::uint32_t BlockSize() const { return m_nBlockSize; }
  CRWBlock* Device() const { return m_pBlock; }
  std::uint32_t Now();
  std::uint16_t Umask() const { return m_nUmask; }

  // Block buffers: block 0 gives a zeroed scratch buffer.
  std::uint32_t GetBuffer(std::uint32_t block, std::uint8_t** buffer);
  void ReleaseBuffer(std::uint8_t* buffer, std::uint32_t block);
  std::uint32_t WriteBlock(std::uint32_t block, const std::uint8_t* data);
  std::uint32_t ReadBlocks(std::uint32_t first, std::uint32_t count, void* buffer);
  std::uint32_t WriteBlocks(std::uint32_t first, std::uint32_t count, const void* buffer);

  // Inode cache.
  std::uint32_t GetInode(std::uint32_t ino, CInode** out);
  void PutInode(CInode* inode);
  std::uint32_t WriteInode(CInode* inode, bool trim);

  // Block map: logical block b to physical block p with a run of r blocks;
  // p = 0 is a hole.
  std::uint32_t MapBlock(CInode* inode, std::uint32_t b, std::uint32_t wanted, bool allocate, std::uint32_t* p,
                         std::uint32_t* r);
  // Frees every block from logical index b on, indirect blocks that end up
  // empty included.
  std::uint32_t Truncate(CInode* inode, std::uint32_t b);
  // The largest size the inode can have: what its block map reaches, no
  // more than its size field holds and no more than the layout allows.
  std::uint64_t MaxSize(CInode* inode);
  // The layout's own limit on a size (ext2: the count of 512-byte sectors).
  virtual std::uint64_t LayoutSizeLimit() { return ~0ULL; }
  // 0 when every address of the inode's block map, indirect blocks
  // included, lies inside the volume; checked before a change that would
  // otherwise meet a bad one half done.
  std::uint32_t CheckBlockMap(CInode* inode);
  // A change met a structure it cannot trust. When it had written already,
  // the volume is marked as having errors, as the system's own driver does,
  // and takes no further writes; otherwise it stays as it was.
  void NoteDamage(std::uint32_t rc);
  // Blocks that cover a size.
  std::uint32_t BlocksFor(std::uint64_t size) const {
    return std::uint32_t((size + m_nBlockSize - 1) / m_nBlockSize);
  }
  std::uint32_t WriteSuperblock();
  std::uint32_t MarkChanging();

 // Takes an inode out of the cache list (its destructor calls it).
  void UnlinkInode(CInode* inode);
  // Where new blocks of an inode without neighbours should go.
  virtual std::uint32_t GoalOfInode(std::uint32_t ino) { return 0; }
  // Whether the blocks and data of an inode about to be freed can all be
  // released by this driver.
  virtual std::uint32_t CheckRelease(CInode* inode) { return 0; }
  virtual const char* GetFsName() = 0;

 protected:
  CInode* m_pInodes = nullptr;  // the inode cache, newest first
  struct PoolBuffer;
  PoolBuffer* m_pPool = nullptr;
  std::uint8_t m_superblock[1024] = {};
  std::uint32_t m_nSuperblockOffset = 0;
  std::uint8_t m_bNotClean = 0;
  std::uint8_t m_bSuperDirty = 0;
  std::uint8_t m_bChanging = 0;  // the on-disk state says "in use"
  bool m_bWritable = true;
  std::uint16_t m_nUmask = 18;
  std::uint32_t m_nBlockSize = 1024;
  CRWBlock* m_pBlock = nullptr;
  std::uint32_t m_nOptions = 0;
};

class CInodeDir : public CDir {
 public:
  CInodeDir(CInodeFS* volume, CInode* inode);
  ~CInodeDir() override;

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override;
  std::uint32_t Flush(bool release) override;

  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CloseDir(CFSObject* child) override;
  std::uint32_t CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t Delete(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) override;
  std::uint32_t GetNextEntry(CEnum* e, t_FileInfo* info) override;
  std::uint32_t GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) override;
  std::uint32_t SetEntryInfo(STRType type, const void* name, std::uint32_t length, const t_FileInfo* info,
                             std::uint32_t fieldMask) override;
  std::uint32_t Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                       CFSObject* target, const void* newName, std::uint32_t newLength) override;
  std::uint32_t GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) override;
  // Adds a further name in a directory (this one when null) for an existing
  // object that is not a directory.
  std::uint32_t LinkByName(STRType type, const void* oldName, std::uint32_t oldLength, CFSObject* target,
                           const void* newName, std::uint32_t newLength);

  CInode* Inode() const { return m_pInode; }

 private:
  friend class CInodeFS;
  // Converts a name into the volume's byte form (UTF-8).
  std::uint32_t ToBytes(STRType type, const void* name, std::uint32_t length, std::uint8_t* out,
                        std::uint32_t* outLength);
  // The scan every name operation rests on. name null: the first used entry
  // from the position; mask: a listing mask; makeRoom: a free place for a
  // name of that length is made when it is not found (answer 0xA0000117 with
  // the slot at the new entry).
  std::uint32_t Scan(const std::uint8_t* name, std::uint32_t nameLength, bool mask, bool makeRoom,
                     std::uint32_t from, t_DirSlot* slot);
  void EndScan(t_DirSlot* slot);
  std::uint32_t Lookup(STRType type, const void* name, std::uint32_t length, t_DirSlot* slot);
  std::uint32_t OpenChild(STRType type, const void* name, std::uint32_t length, bool wantDir, CFSObject** out);
  std::uint32_t Make(STRType type, const void* name, std::uint32_t length, std::uint16_t typeBits);
  std::uint32_t InitNewDir(CInode* inode);
  std::uint32_t DropLink(CInode* inode);
  std::uint32_t IsEmptyDir(CInode* inode, bool* empty);
  // Walks every entry of a directory's blocks until visit answers false; a
  // damaged entry ends the walk with 0xA000011C.
  std::uint32_t WalkEntries(CInode* dir, bool (*visit)(CInodeDirEntry* entry, void* context), void* context);
  // 0 when every block of this directory parses whole: checked before an
  // entry is changed in place, so no write lands in a block that is not.
  std::uint32_t CheckEntries();
  std::uint32_t SetDotDot(CInode* dir, std::uint32_t parent);
  std::uint32_t FillEntryInfo(t_DirSlot* slot, t_FileInfo* info);
  std::uint32_t MoveOrLink(STRType type, const void* oldName, std::uint32_t oldLength, CFSObject* target,
                           const void* newName, std::uint32_t newLength, bool move);
  CFSObject* FindOpen(std::uint32_t ino, bool dir);

  CInodeFS* m_pVolume;
  CInode* m_pInode;
};

class CInodeFile : public CFile {
 public:
  CInodeFile(CInodeFS* volume, CInode* inode);
  ~CInodeFile() override;

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override;
  std::uint32_t Flush(bool release) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) override;
  std::uint32_t SetSize(const std::uint64_t* size, const std::uint64_t* validSize) override;
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                      std::uint32_t length) override;

  CInode* Inode() const { return m_pInode; }

 private:
  std::uint32_t MoveInlineToBlock();
  // SetSize once the new size is known to be one the inode can have.
  std::uint32_t Resize(std::uint64_t want, std::uint64_t old);
  std::uint32_t Transfer(std::uint64_t offset, std::uint8_t* data, std::uint32_t length, bool write,
                         std::uint32_t* done);

  CInodeFS* m_pVolume;
  CInode* m_pInode;
  bool m_bMapChecked = false;  // the block map was found whole before a write
};

class CInodeEnum : public CEnum {
 public:
  explicit CInodeEnum(CMemoryManager* manager) : CEnum(manager) {}
  ~CInodeEnum() override;
  std::uint8_t* m_pMask = nullptr;
  std::uint32_t m_nMaskLength = 0;
};


}  // namespace ZYNK
