#pragma once
// The ReiserFS 3.5/3.6 reader: the balanced tree searched key by key with
// every node checked, directories walked entry by entry, files read from
// their indirect and direct items. It writes only inside what exists: data
// over a file's blocks, holes of its block lists filled with new blocks,
// and the label, UUID and clean state. Its journal is not replayed, so it
// writes only to a volume that was cleanly unmounted and whose journal holds
// no transaction waiting; any other volume is served read-only. Creating,
// deleting, renaming and resizing answer "not supported".
#include <cstdint>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

// A key of the tree: object, byte offset (+1) and item type.
struct t_ReiserKey {
  std::uint32_t dirId, objectId;
  std::uint64_t offset;
  std::uint32_t type;  // 0 stat data, 1 indirect, 2 direct, 3 directory, 15 any
};

// Stat data of an object, in either form.
struct t_ReiserStat {
  std::uint16_t mode;
  std::uint32_t links;
  std::uint64_t size;
  std::uint32_t atime, mtime, ctime;
};

// One piece of a file: whole blocks from an indirect item, or a tail.
struct t_ReiserPiece {
  std::uint64_t offset;  // byte offset in the file
  std::uint32_t block;   // 0: a hole (indirect) or a tail (length below a block)
  std::uint32_t length;  // bytes
  std::uint32_t tail;    // index of the tail's bytes in the file's tail store, or ~0
  std::uint32_t leaf;    // indirect pieces: the leaf holding the block's entry
  std::uint32_t slot;    // and the entry's byte offset in that leaf
};

class CReiserFS final : public CFileSystem {
 public:
  static constexpr std::uint32_t kMaxHeight = 7;

  CReiserFS(CMemoryManager* manager, CStrings* strings, CTime* time) : CFileSystem(manager, strings, time) {}
  ~CReiserFS() override;

  std::uint32_t Mount(CRWBlock* block, std::uint32_t options) override;
  std::uint32_t OpenRoot() override;
  std::uint32_t Flush() override;
  std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters, std::uint32_t& clusterSize,
                              unsigned char* serial, STRType labelType, void* label, std::uint32_t labelSize,
                              VolumeState* state, std::uint32_t* bytesPerSector) override;
  std::uint32_t SetVolumeInfo(const unsigned char*, STRType, const void*, VolumeState) override;
  std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) override;

  // The answer to a change the reader does not make: the device's read-only
  // state wins.
  std::uint32_t ChangeAnswer() const;
  // Whether changes inside existing blocks may be written: a writable device,
  // a clean volume and a journal with nothing to replay.
  bool MayWrite() const { return m_bMayWrite; }
  std::uint32_t BlockSize() const { return m_nBlockSize; }
  CRWBlock* Device() const { return m_pBlock; }

  // A walk over the leaves' items in key order, from the item a key finds.
  struct t_Cursor {
    std::uint32_t blocks[kMaxHeight];
    std::uint32_t positions[kMaxHeight];
    std::uint32_t depth = 0;  // levels held, the leaf last
    std::uint8_t* leaf = nullptr;
    std::uint32_t item = 0;   // position in the leaf
    std::uint32_t items = 0;
  };
  // Positions the cursor at the first item whose key is not below `key`
  // (comparing type only when `withType`); *exact when it is equal.
  std::uint32_t Seek(const t_ReiserKey& key, bool withType, t_Cursor* c, bool* exact);
  // The next item; 0xA000010E after the last item of the tree.
  std::uint32_t Next(t_Cursor* c);
  void Drop(t_Cursor* c);
  // The item under the cursor.
  t_ReiserKey ItemKey(const t_Cursor& c) const;
  const std::uint8_t* ItemBody(const t_Cursor& c, std::uint32_t* length) const;
  std::uint32_t ItemVersion(const t_Cursor& c) const;
  std::uint32_t ItemEntryCount(const t_Cursor& c) const;

  std::uint32_t ReadStat(std::uint32_t dirId, std::uint32_t objectId, t_ReiserStat* stat);
  std::uint32_t ReadBlock(std::uint32_t block, void* buffer);
  std::uint32_t WriteBlock(std::uint32_t block, const void* buffer, std::uint32_t count = 1);
  // Up to `count` free blocks in one run near `goal`, marked used on disk.
  std::uint32_t AllocBlocks(std::uint32_t goal, std::uint32_t count, std::uint32_t* first, std::uint32_t* got);
  std::uint32_t FreeBlocks(std::uint32_t first, std::uint32_t count);

 private:
  bool JournalIsEmpty();
  std::uint32_t WriteSuper();
  std::uint32_t BitmapBlock(std::uint32_t index) const;
  std::uint32_t BitmapCount() const;
  // Sets (clears) bits [first, first + count) of one bitmap block and the
  // free count with them.
  std::uint32_t MarkBlocks(std::uint32_t first, std::uint32_t count, bool used);
  std::uint32_t LoadNode(std::uint32_t block, std::uint32_t level, std::uint8_t* buffer);
  std::uint32_t Descend(t_Cursor* c, std::uint32_t level, const t_ReiserKey* key, bool withType, bool* exact);

  CRWBlock* m_pBlock = nullptr;
  std::uint8_t m_super[204] = {};
  std::uint32_t m_nBlockSize = 4096;
  std::uint32_t m_nBlocks = 0;
  std::uint32_t m_nRoot = 0;
  std::uint32_t m_nHeight = 0;
  std::uint32_t m_nSuperAt = 0;  // byte position of the superblock
  bool m_bNotClean = false;
  bool m_bMayWrite = false;
  bool m_bWritten = false;
  std::uint8_t* m_pBitmap = nullptr;  // one bitmap block, read when needed
};

class CReiserDir final : public CDir {
 public:
  CReiserDir(CReiserFS* volume, std::uint32_t dirId, std::uint32_t objectId, const t_ReiserStat& stat)
      : CDir(volume->GetMemoryManager(), volume->GetStrings()),
        m_pVolume(volume), m_nDirId(dirId), m_nObjectId(objectId), m_stat(stat) {}
  ~CReiserDir() override;

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_NOT_IMPLEMENTED; }
  std::uint32_t GetId() override { return m_nObjectId; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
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

  // An entry of this directory.
  struct t_Entry {
    std::uint64_t offset;  // its place: where a listing goes on after it
    std::uint32_t dirId, objectId;
    std::uint8_t name[256];
    std::uint32_t nameLength;
  };
  // The next entry from `from` on whose name matches (mask: a listing mask,
  // null: any); 0xA000010E at the end.
  std::uint32_t Scan(std::uint64_t from, const std::uint8_t* name, std::uint32_t nameLength, bool mask, t_Entry* out);

 private:
  std::uint32_t Lookup(STRType type, const void* name, std::uint32_t length, t_Entry* out);
  std::uint32_t OpenChild(STRType type, const void* name, std::uint32_t length, bool wantDir, CFSObject** out);

  CReiserFS* m_pVolume;
  std::uint32_t m_nDirId, m_nObjectId;
  t_ReiserStat m_stat;
};

class CReiserFile final : public CFile {
 public:
  CReiserFile(CReiserFS* volume, std::uint32_t dirId, std::uint32_t objectId, const t_ReiserStat& stat)
      : CFile(volume->GetMemoryManager(), volume->GetStrings()),
        m_pVolume(volume), m_nDirId(dirId), m_nObjectId(objectId), m_stat(stat) {}
  ~CReiserFile() override;

  // Collects the file's pieces from its items.
  std::uint32_t Load();

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_NOT_IMPLEMENTED; }
  std::uint32_t GetId() override { return m_nObjectId; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) override;
  std::uint32_t SetSize(const std::uint64_t*, const std::uint64_t*) override;
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t*, std::uint32_t*, const void*, std::uint32_t) override;

 private:
  std::uint32_t AddPiece(const t_ReiserPiece& p);
  // Gives the holes of pieces [first, first + count) (entries of one item)
  // new blocks, as many as one run near them holds (*filled), holding the
  // bytes of the write [at, at + length) from `data` that fall in them and
  // zeros elsewhere; the entries and the stat data's block count follow.
  std::uint32_t FillHoles(std::uint32_t first, std::uint32_t count, std::uint64_t at, const std::uint8_t* data,
                          std::uint32_t length, std::uint32_t* filled);
  std::uint32_t WriteBlocksOf(std::uint32_t piece, std::uint64_t at, const std::uint8_t* data, std::uint32_t length,
                              std::uint32_t* used);
  std::uint32_t AddTail(const std::uint8_t* bytes, std::uint32_t n, std::uint32_t* index);

  CReiserFS* m_pVolume;
  std::uint32_t m_nDirId, m_nObjectId;
  t_ReiserStat m_stat;
  std::uint32_t m_nStatLeaf = 0, m_nStatAt = 0, m_nStatVersion = 0;  // where the stat data lies
  t_ReiserPiece* m_pPieces = nullptr;
  std::uint32_t m_nPieces = 0, m_nPieceRoom = 0;
  std::uint8_t* m_pTails = nullptr;
  std::uint32_t m_nTails = 0, m_nTailRoom = 0;
  std::uint8_t* m_pBuffer = nullptr;
};

class CReiserEnum final : public CEnum {
 public:
  explicit CReiserEnum(CMemoryManager* manager) : CEnum(manager) {}
  ~CReiserEnum() override;
  std::uint8_t* m_pMask = nullptr;
  std::uint32_t m_nMaskLength = 0;
  std::uint64_t m_nCursor = 0;  // the offset the next entry lies at or after
  bool m_bEnded = false;
};

// The byte-string form of a name of either string type (UTF-8); false when
// it has none.
bool ReiserNameBytes(STRType type, const void* name, std::uint32_t length, std::uint8_t* out, std::uint32_t* n);

}  // namespace ZYNK
