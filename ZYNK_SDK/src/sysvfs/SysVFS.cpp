/*
 * Supplies what the inode engine needs to know about two related disk formats: where the inode
 * fields, directory slots and superblock fields lie. The layout passed at construction selects the
 * format, both inside the inode class and in the choice of directory entry class. ReadSuperblock
 * has to succeed first, because it sets the block size, first data block and inode count that
 * inode lookup and block range checks rest on. Setters change the copy of the inode or superblock
 * held in memory; nothing here writes to the device.
 */
#include "ZYNK_SDK/src/sysvfs/SysVFS.h"

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kSuper = 512;  // the superblock's place in the 1,024-byte area
constexpr std::uint32_t kStateClean = 0x7C269D38, kStateNotClean = 0x5E72D81A;
constexpr std::uint32_t kSysVMagic = 0xFD187E20, kSysVMagic2 = 0xFD187E21, kHtfsMagic = 0xA060492A;
constexpr std::uint32_t kSlot = 16, kSlotName = 14, kLongSlot = 0xFFFF, kMaxName = 256;

// The inode size decides how densely the inode table is packed: a 1,024-byte block holds 16 inodes
// of 64 bytes, or 8 of 128.
const CSysVFamilyFS::t_Layout kSysVLayout{0x80, 64, false, "EAFS"};
const CSysVFamilyFS::t_Layout kHtfsLayout{0x100, 128, true, "HTFS"};

// Fields of one disk inode, by layout.
class CSysVFamilyInode final : public CInode {
 public:
  CSysVFamilyInode(CMemoryManager* manager, bool htfs) : CInode(manager), m_bHtfs(htfs) {}
  std::uint32_t GetDirectCount() override { return 10; }
  // An index past the 13 stored addresses reads as block 0 instead of running into the time
  // fields. The 3-byte table ends at 12 + 3 * 13 = 51, just before the times at 52; the 4-byte
  // table ends at 20 + 4 * 13 = 72, before those at 76.
  std::uint32_t GetBlockAddr(std::uint32_t i) override {
    if (i >= 13) return 0;
    if (m_bHtfs) return zbits::GetLE32(m_raw + 20 + 4 * i);
    // Three bytes, low byte first: 34 12 01 gives block 0x011234.
    const std::uint8_t* p = m_raw + 12 + 3 * i;
    return p[0] | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
  }
  void SetBlockAddr(std::uint32_t i, std::uint32_t block) override {
    if (i >= 13) return;
    if (m_bHtfs) {
      zbits::PutLE32(m_raw + 20 + 4 * i, block);
      return;
    }
    std::uint8_t* p = m_raw + 12 + 3 * i;
    p[0] = std::uint8_t(block), p[1] = std::uint8_t(block >> 8), p[2] = std::uint8_t(block >> 16);
  }
  void LoadDiskInode(const std::uint8_t* source) override { std::memcpy(m_raw, source, Size()); }
  // Copies just this format's inode size, so storing one inode leaves its neighbours in the same
  // block untouched.
  void StoreDiskInode(std::uint8_t* target) override { std::memcpy(target, m_raw, Size()); }
  bool HasSizeHigh() override { return m_bHtfs; }
  // The larger inode splits the size into two words, low word first: low 0 and high 1 mean 4 GiB.
  // The smaller one has a single 32-bit word, which is why HasSizeHigh answers false for it.
  std::uint64_t GetSize() override {
    if (!m_bHtfs) return zbits::GetLE32(m_raw + 8);
    return zbits::GetLE32(m_raw + 12) | (std::uint64_t(zbits::GetLE32(m_raw + 16)) << 32);
  }
  void SetSizeField(std::uint64_t size) override {
    if (!m_bHtfs) {
      zbits::PutLE32(m_raw + 8, std::uint32_t(size));
      return;
    }
    zbits::PutLE32(m_raw + 12, std::uint32_t(size));
    zbits::PutLE32(m_raw + 16, std::uint32_t(size >> 32));
  }
  std::uint32_t GetAccessTime() override { return zbits::GetLE32(m_raw + (m_bHtfs ? 76 : 52)); }
  void SetAccessTime(std::uint32_t t) override { zbits::PutLE32(m_raw + (m_bHtfs ? 76 : 52), t); }
  std::uint32_t GetModifyTime() override { return zbits::GetLE32(m_raw + (m_bHtfs ? 80 : 56)); }
  void SetModifyTime(std::uint32_t t) override { zbits::PutLE32(m_raw + (m_bHtfs ? 80 : 56), t); }
  std::uint32_t GetChangeTime() override { return zbits::GetLE32(m_raw + (m_bHtfs ? 84 : 60)); }
  void SetChangeTime(std::uint32_t t) override { zbits::PutLE32(m_raw + (m_bHtfs ? 84 : 60), t); }
  std::uint16_t GetMode() override { return zbits::GetLE16(m_raw); }
  void SetMode(std::uint16_t mode) override { zbits::PutLE16(m_raw, mode); }
  std::uint16_t GetLinkCount() override { return zbits::GetLE16(m_raw + 2); }
  void SetLinkCount(std::uint16_t n) override { zbits::PutLE16(m_raw + 2, n); }
  // The text takes the place of the address table (13 addresses of 4 bytes are 52 bytes), so an
  // inode that answers true here has no block addresses to follow. The pointer leads into this
  // object's own copy: it lives as long as the object, and changes made through it reach the disk
  // form with StoreDiskInode.
  bool GetInlineData(std::uint8_t** text, std::uint32_t* capacity) override {
    // Only HTFS keeps a short link's text in the inode.
    if (!m_bHtfs || !IsSymlink() || zbits::GetLE32(m_raw + 16) != 0 || zbits::GetLE32(m_raw + 12) > 52) return false;
    *text = m_raw + 20;
    *capacity = 52;
    return true;
  }

 private:
  std::uint32_t Size() const { return m_bHtfs ? 128 : 64; }
  bool m_bHtfs;
  std::uint8_t m_raw[128] = {};
};

// System V and EAFS: 16-byte slots; a long EAFS name is a chain of slots of
// inode 0xFFFF ending in the slot of the real inode.
class CSysVDirEntry final : public CInodeDirEntry {
 public:
  explicit CSysVDirEntry(CMemoryManager* manager) : CInodeDirEntry(manager) {}
  std::uint8_t GetFileType() override { return 0; }
  // Rounds up to whole slots of 14 name bytes: 14 bytes take one slot (16 bytes), 15 take two
  // (32).
  std::uint32_t GetEntrySize(std::uint32_t n) override { return n == 0 ? kSlot : kSlot * ((n + kSlotName - 1) / kSlotName); }
  void SetName(const std::uint8_t*, std::uint32_t, std::uint32_t, bool) override {}
  void SetInode(std::uint32_t, std::uint8_t) override {}
  std::uint32_t GetRecordLength() override { return kSlot * Slots(); }
  void SetRecordLength(std::uint32_t) override {}
  // The name is put together anew on each call, so the text returned is overwritten by the next
  // call on this object.
  const std::uint8_t* GetNameText() override {
    Assemble();
    return m_name;
  }
  std::uint32_t GetNameLength() override { return Assemble(); }
  // The real inode number stands in the last slot of the chain. A chain cut off by the block's end
  // answers 0, because Slots then counts a slot that lies past m_pEnd and must not be read.
  std::uint32_t GetInode() override {
    const std::uint32_t n = Slots();
    if (m_pEnd != nullptr && m_pEntry + kSlot * n > m_pEnd) return 0;
    return zbits::GetLE16(m_pEntry + kSlot * (n - 1));
  }

 private:
  // Slots of the chain, the last one included; a chain that runs past the
  // block counts one slot more than fits, so the scan takes it for damage.
  std::uint32_t Slots() {
    std::uint32_t n = 1;
    // Looks at no more than 19 slots (256 / 14 = 18, plus one), so an endless run of 0xFFFF slots
    // stops with n at 20.
    while (n <= kMaxName / kSlotName + 1) {
      const std::uint8_t* s = m_pEntry + kSlot * (n - 1);
      if (m_pEnd != nullptr && s + kSlot > m_pEnd) break;
      // The first slot with another inode number closes the chain and is counted in it: a 20-byte
      // name is one 0xFFFF slot and one final slot, so the result is 2.
      if (zbits::GetLE16(s) != kLongSlot) return n;
      ++n;
    }
    return n;
  }
  std::uint32_t Assemble() {
    const std::uint32_t slots = Slots();
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < slots && n < kMaxName; ++i) {
      const std::uint8_t* s = m_pEntry + kSlot * i;
      if (m_pEnd != nullptr && s + kSlot > m_pEnd) break;
      std::uint32_t k = 0;
      while (k < kSlotName && s[2 + k] != 0 && n < kMaxName) m_name[n++] = s[2 + k++];
      // A full slot has no terminator and leads on to the next one; a zero byte inside a slot ends
      // the name. A 20-byte name is gathered as 14 + 6.
      if (k < kSlotName) break;
    }
    m_name[n] = 0;
    return n;
  }
  std::uint8_t m_name[kMaxName + 4] = {};
};

// HTFS: variable entries of inode, a second word, record length, name
// length and the name.
class CHtfsDirEntry final : public CInodeDirEntry {
 public:
  explicit CHtfsDirEntry(CMemoryManager* manager) : CInodeDirEntry(manager) {}
  std::uint8_t GetFileType() override { return 0; }
  // Nine header bytes plus the name, rounded up to a multiple of 4: 5 name bytes need 14 and take
  // 16.
  std::uint32_t GetEntrySize(std::uint32_t n) override { return (n + 12) & ~3u; }
  void SetName(const std::uint8_t*, std::uint32_t, std::uint32_t, bool) override {}
  void SetInode(std::uint32_t, std::uint8_t) override {}
  std::uint32_t GetRecordLength() override { return zbits::GetLE16(m_pEntry + 6); }
  void SetRecordLength(std::uint32_t) override {}
  // Points into the directory block itself. A 3-byte name fills its 12-byte entry exactly, leaving
  // no terminator, so the text must be used together with GetNameLength.
  const std::uint8_t* GetNameText() override { return m_pEntry + 9; }
  std::uint32_t GetNameLength() override { return m_pEntry[8]; }
  std::uint32_t GetInode() override { return zbits::GetLE32(m_pEntry); }
};
}  // namespace

CSysVFS::CSysVFS(CMemoryManager* manager, CStrings* strings, CTime* time)
    : CSysVFamilyFS(manager, strings, time, kSysVLayout) {}
CHtfsFS::CHtfsFS(CMemoryManager* manager, CStrings* strings, CTime* time)
    : CSysVFamilyFS(manager, strings, time, kHtfsLayout) {}

// The root is closed while this class is still whole; once the base destructor runs, virtual calls
// no longer reach these overrides.
CSysVFamilyFS::~CSysVFamilyFS() { (void)CloseRoot(); }

CInode* CSysVFamilyFS::NewInode() { return new (m_pMemoryManager) CSysVFamilyInode(m_pMemoryManager, m_layout.htfs); }

CInodeDirEntry* CSysVFamilyFS::NewDirEntry() {
  if (m_layout.htfs) return new (m_pMemoryManager) CHtfsDirEntry(m_pMemoryManager);
  return new (m_pMemoryManager) CSysVDirEntry(m_pMemoryManager);
}

std::uint64_t CSysVFamilyFS::GetFreeBlocks() { return zbits::GetLE32(m_superblock + kSuper + 432); }
std::uint64_t CSysVFamilyFS::GetTotalBlocks() { return zbits::GetLE32(m_superblock + kSuper + 4); }

bool CSysVFamilyFS::IsBlockRangeValid(std::uint32_t first, std::uint32_t count) {
  // Blocks below the first data block hold the superblock and the inode table, so a damaged
  // address cannot turn them into file data. The sum is 64-bit, so a `first` near 0xFFFFFFFF does
  // not wrap round to a small number.
  return first >= m_nFirstDataBlock && std::uint64_t(first) + count <= GetTotalBlocks();
}

void CSysVFamilyFS::SetWriteTime(std::uint32_t seconds) { zbits::PutLE32(m_superblock + kSuper + 420, seconds); }
void CSysVFamilyFS::MarkStateNotClean() { zbits::PutLE32(m_superblock + kSuper + 500, kStateNotClean); }
void CSysVFamilyFS::MarkStateClean() { zbits::PutLE32(m_superblock + kSuper + 500, kStateClean); }

// Inode numbers start at 1 and their table starts at block 2. With 1,024-byte blocks and 64-byte
// inodes, inode 18 is index 17, so it lies in block 17 / 16 + 2 = 3 at offset 64.
std::uint32_t CSysVFamilyFS::LocateInode(std::uint32_t ino, std::uint32_t* block, std::uint32_t* offset) {
  if (ino == 0 || ino > m_nInodeCount) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t perBlock = m_nBlockSize / m_layout.inodeSize;
  *block = (ino - 1) / perBlock + 2;
  *offset = (ino - 1) % perBlock * m_layout.inodeSize;
  return *block < m_nFirstDataBlock ? 0u : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
}

std::uint32_t CSysVFamilyFS::ReadSuperblock() {
  // The real block size is not known yet, so the area is read as one 1,024-byte block; the
  // volume's own size is set further down, once the fields have passed their checks.
  m_pBlock->SetBlockSize(1024);
  if (m_pBlock->GetNumberOfBlocks() < 1) return ZYNK_ERR_UNKNOWN_FS;
  ZYNK_RETURN_IF_ERROR(m_pBlock->ReadBlocks(0, m_superblock, 1));
  const std::uint8_t* s = m_superblock + kSuper;
  const std::uint32_t magic = zbits::GetLE32(s + 504);
  const bool mine = m_layout.htfs ? magic == kHtfsMagic : (magic == kSysVMagic || magic == kSysVMagic2);
  const std::uint32_t type = zbits::GetLE32(s + 508);
  if (!mine || !((type >= 1 && type <= 3) || (type >= 16 && type <= 48))) return ZYNK_ERR_UNKNOWN_FS;
  // Both numberings come down to a shift: type 2 and type 32 each give k = 2 and blocks of 512 <<
  // 1 = 1,024 bytes.
  const std::uint32_t k = type < 16 ? type : type / 16;
  const std::uint32_t bs = 512u << (k - 1);
  const std::uint32_t firstData = m_layout.htfs ? zbits::GetLE32(s) : zbits::GetLE16(s);
  const std::uint32_t total = zbits::GetLE32(s + 4);
  // The inode table needs at least block 2 before the data starts, and a block smaller than a
  // device sector could not be read on its own.
  if (firstData <= 2 || firstData >= total || bs < m_pBlock->GetSectorSize()) return ZYNK_ERR_UNKNOWN_FS;
  m_nBlockSize = bs;
  m_nSuperblockOffset = 0;
  m_nFirstDataBlock = firstData;
  // The blocks between number 2 and the first data block are all inode table: with 1,024-byte
  // blocks, 64-byte inodes and data from block 34, that is 16 * 32 = 512 inodes.
  m_nInodeCount = bs / m_layout.inodeSize * (firstData - 2);
  m_pBlock->SetBlockSize(bs);
  m_bNotClean = zbits::GetLE32(s + 500) != kStateClean;
  // Written only when it was cleanly unmounted and the device holds it all.
  if (m_bNotClean || m_pBlock->GetNumberOfBlocks() < total) m_bWritable = false;
  return 0;
}

}  // namespace ZYNK
