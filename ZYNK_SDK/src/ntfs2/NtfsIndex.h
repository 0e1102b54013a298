#pragma once
// NTFS indexes: the B+ tree of a root in the record and blocks in
// $INDEX_ALLOCATION, its kinds with their collations, and the entries of
// the file-name index.
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "common/NtfsRecords.h"

namespace ZYNK {

class CNtfsFS;
class CNtfsFileRecord;
class CNtfsAttribute;

// Collation of view-index keys: negative, 0 or positive as the key sorts
// before, with or after the entry's key. Keys are little-endian words.
// One unsigned 32-bit word ($SII); lengths are not looked at.
std::int32_t CollateULong(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                          std::uint32_t entryKeyLength, const void* context);
// Hash, then (with a context) the security id ($SDH).
std::int32_t CollateSecurityHash(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                                 std::uint32_t entryKeyLength, const void* context);
// Unsigned 32-bit words in order over the common length; a longer key with
// an equal prefix is greater ($O, $R).
std::int32_t CollateULongs(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                           std::uint32_t entryKeyLength, const void* context);

// The index kinds: name, indexed type, collation rule and minimum key length
// each kind's root must carry.
enum t_IndexKind : std::uint32_t {
  INDEX_FILE_NAMES = 0,   // $I30
  INDEX_SECURITY_ID,      // $SII of $Secure
  INDEX_SECURITY_HASH,    // $SDH of $Secure
  INDEX_OBJECT_ID,        // $O of $Extend\$ObjId
  INDEX_REPARSE,          // $R of $Extend\$Reparse
  INDEX_KIND_COUNT,
};
struct t_IndexKindInfo {
  std::uint16_t name[4];
  std::uint32_t nameLength;
  std::uint32_t indexedType;
  std::uint32_t collation;
  std::uint32_t minimumKey;
};
const t_IndexKindInfo& GetIndexKind(t_IndexKind kind);

// An $I30 (or other) index: root in the record, blocks in $INDEX_ALLOCATION.
class CNtfsIndex : public CMemBased {
 public:
  explicit CNtfsIndex(CNtfsFS* volume);
  ~CNtfsIndex() override;

  std::uint32_t Open(CNtfsFileRecord* record, const std::uint16_t* name, std::uint32_t nameLength);
  // Opens the index of a kind; a root of another indexed type or collation
  // rule is damage.
  std::uint32_t OpenKind(CNtfsFileRecord* record, t_IndexKind kind);

  // An entry copied out of its node (header, key, and child VCN when any).
  struct t_Entry {
    std::uint8_t bytes[4096 + 64];
    std::uint32_t length;
    std::uint64_t FileReference() const { return zbits::GetLE64(bytes); }
    std::uint32_t KeyLength() const { return zbits::GetLE16(bytes + 10); }
    const std::uint8_t* Key() const { return bytes + 16; }
  };
  // Key-order walk with an explicit path; false at the end.
  struct t_Path {
    struct Frame {
      std::int64_t vcn;  // -1 for the root
      std::uint32_t offset;
      bool childDone;
    } frames[32];
    std::uint32_t depth = 0;
    bool started = false;
  };
  std::uint32_t Next(t_Path& path, t_Entry* entry);
  // Physical-order walk: the root's entries, then those of every block in
  // use (its bit set in the index bitmap) by rising VCN. Every entry comes
  // once, in no key order; cheaper than the key-order walk for scans.
  struct t_PhysicalPath {
    std::int64_t vcn = -1;  // -1: the root
    std::uint32_t offset = 0;
    std::uint64_t vcnCount = 0;  // taken once when the walk starts
    bool started = false;
  };
  std::uint32_t NextPhysical(t_PhysicalPath& path, t_Entry* entry);
  // Positions a path so that Next gives the first entry whose name is not
  // below `name` ($I30 order).
  std::uint32_t SeekName(t_Path& path, const std::uint16_t* name, std::uint32_t length);
  // $I30 lookup of a name; 0xA000010E when absent.
  std::uint32_t FindName(const std::uint16_t* name, std::uint32_t length, bool exact, t_Entry* entry);
  // Lookup in a view index keyed by one little-endian u32 ($SII).
  std::uint32_t FindU32(std::uint32_t key, t_Entry* entry);
  // Exact lookup of a view-index key by the index's own collation rule
  // (0x10, 0x12 or 0x13); 0xA000010E when absent. `context` makes $SDH
  // compare the security id after the hash.
  std::uint32_t FindKey(const void* key, std::uint32_t keyLength, bool context, t_Entry* entry);
  // $SDH: the first entry with a hash, then the following ones while the
  // hash stays the same (0xA000010E past them).
  std::uint32_t FindHash(t_Path& path, std::uint32_t hash, t_Entry* entry);
  std::uint32_t NextWithHash(t_Path& path, std::uint32_t hash, t_Entry* entry);
  // $O by its 16-byte object id; $R by tag and file reference.
  std::uint32_t FindObjectId(const std::uint8_t id[16], t_Entry* entry);
  std::uint32_t FindReparse(std::uint32_t tag, std::uint64_t reference, t_Entry* entry);
  std::uint32_t BlockCount() const;
  // Allocation size in VCN units (0 for a root-only index).
  std::uint64_t VcnCount() const;
  std::uint32_t GetMemoryUse() const;
  std::uint32_t GetIndexedType() const { return m_nIndexedType; }
  std::uint32_t GetCollation() const { return m_nCollation; }

  // Changing a file-name index. From the first change its entries are held
  // in memory in key order (lookups and walks use them); Save lays the tree
  // out again, writes the nodes that differ from the tree on disk into
  // blocks that tree does not use (a node holding the very same entries and
  // children keeps its block, unwritten), then switches root and bitmap in
  // one record write, so that a write cut short leaves the old tree or the
  // new one.
  // Adds an entry (header and $FILE_NAME key, no child); 0xA000010F when
  // that exact name is there.
  std::uint32_t InsertEntry(const std::uint8_t* entry, std::uint32_t length);
  // Removes the entry of a name that refers to the record.
  std::uint32_t RemoveEntry(const std::uint16_t* name, std::uint32_t length, std::uint32_t record);
  // Whether RemoveEntry would find that entry (0, or 0xA000010E).
  std::uint32_t HoldsEntry(const std::uint16_t* name, std::uint32_t length, std::uint32_t record);
  // Replaces the key of the entry of a name (same name, new times or sizes).
  std::uint32_t UpdateEntry(const std::uint8_t* entry, std::uint32_t length);
  // View indexes ($O, $R, $SII, $SDH) take InsertEntry with their own keys;
  // this removes the entry of a key (0xA000010E when absent).
  std::uint32_t RemoveKey(const std::uint8_t* key, std::uint32_t keyLength);
  std::uint32_t Save(CNtfsFileRecord* record);
  bool IsChanged() const { return m_bChanged; }
  // A digest of the record's sequence number and of every piece of the
  // index's attributes: equal digests, the index describes the record.
  std::uint64_t Fingerprint(CNtfsFileRecord* record);
  std::uint64_t GetFingerprint() const { return m_nFingerprint; }
  void SetFingerprint(std::uint64_t value) { m_nFingerprint = value; }
  bool IsHeld() const { return m_bLoaded; }
  std::uint32_t HeldCount() const { return m_nEntries; }

 private:
  std::uint32_t LoadEntries();
  // Position of a name among the held entries: the first not below it,
  // and whether it equals it exactly.
  std::uint32_t Position(const std::uint16_t* name, std::uint32_t length, bool* exact) const;
  std::uint32_t PositionOfKey(const std::uint8_t* key, std::uint32_t keyLength, bool* exact) const;
  // A key against a held entry's, by the index's rule.
  std::int32_t CompareHeld(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entry) const;
  std::uint32_t NextBlockSlot(const std::uint8_t* used, std::uint32_t usedBytes, std::uint8_t* taken,
                              std::uint32_t* slot);
  std::uint32_t WriteBlock(std::uint32_t slot, const std::uint8_t* entries, std::uint32_t length, bool children);
  std::uint32_t EnsureAllocation(CNtfsFileRecord* record);
  std::uint32_t SaveRoot(CNtfsFileRecord* record, const std::uint8_t* entries, std::uint32_t length, bool children,
                         const std::uint8_t* bitmap, std::uint32_t bitmapBytes);
  std::uint8_t** m_pEntries = nullptr;
  std::uint32_t m_nEntries = 0, m_nEntryCap = 0;
  // Beside each held entry the id it was given when it was loaded, added
  // or changed: equal ids are equal entries.
  std::uint32_t* m_pIds = nullptr;
  std::uint32_t m_nNextId = 1;
  std::uint64_t m_nFingerprint = 0;
  // The nodes of the tree on disk: those the last save laid out, or the
  // leaves the entries were loaded from. A node is its entries (by id) with
  // the child left of each, and the child of its end entry.
  struct t_NodeItem {
    std::uint32_t id;
    std::int64_t child;
  };
  struct t_Node {
    std::uint32_t depth, firstId, at, count, slot;
    std::int64_t end;
  };
  struct t_Layout {
    t_Node* nodes = nullptr;
    std::uint32_t nodeCount = 0, nodeCap = 0;
    t_NodeItem* items = nullptr;
    std::uint32_t itemCount = 0, itemCap = 0;
  } m_layout;
  void FreeLayout(t_Layout& layout);
  // Adds a node (its items from `items`); false without memory.
  bool AddNode(t_Layout& layout, const t_Node& node, const t_NodeItem* items);
  // Sorts the layout's nodes by depth and first id for FindNode.
  void SortLayout(t_Layout& layout);
  const t_Node* FindNode(std::uint32_t depth, std::uint32_t firstId) const;
  // Makes room for one more held entry; drops the held entry at a position.
  std::uint32_t GrowEntries();
  void RemoveHeld(std::uint32_t at);
  bool m_bLoaded = false, m_bChanged = false;
  std::uint16_t m_name[8] = {};
  std::uint32_t m_nNameLength = 0;
  std::uint8_t m_nClustersPerBlock = 0;
  template <typename C>
  std::uint32_t SeekTo(t_Path& path, C&& notBelow);
  // Whether a block number's bit is set in the index bitmap.
  std::uint32_t IsBlockInUse(std::uint64_t block, bool* used);
  // A node's entry area: bytes and the length of valid entries.
  std::uint32_t Node(std::int64_t vcn, const std::uint8_t** entries, std::uint32_t* length);
  std::uint32_t EntryAt(const std::uint8_t* entries, std::uint32_t length, std::uint32_t offset,
                        std::uint32_t* entryLength, std::uint16_t* flags);
  template <typename C>
  std::uint32_t Find(C&& compare, t_Entry* entry);

  CNtfsFS* m_pVolume;
  CNtfsAttribute* m_pAlloc = nullptr;
  CNtfsAttribute* m_pBitmap = nullptr;
  std::uint64_t m_nBitmapByteAt = ~0ULL;  // one byte of the bitmap kept
  std::uint8_t m_nBitmapByte = 0;
  std::uint32_t m_nIndexedType = 0;
  std::uint32_t m_nMinimumKey = 0;
  bool m_bRootIndex = false;  // counts into the root directory's statistics
  std::uint8_t* m_pRoot = nullptr;  // entries of the root node
  std::uint32_t m_nRootLength = 0;
  std::uint32_t m_nBlockSize = 0;
  std::uint32_t m_nVcnSize = 0;
  std::uint32_t m_nCollation = 0;
  struct t_Block {
    std::int64_t vcn = -2;
    std::uint32_t stamp = 0;
    std::uint8_t* data = nullptr;
    std::uint32_t entriesOffset = 0, entriesLength = 0;
  } m_blocks[8];
  std::uint32_t m_nStamp = 0;
  std::uint32_t m_nLastBlock = 0;  // the slot Node answered from last
};

// The $I30 entry (no child) of a $FILE_NAME value; answers its length.
std::uint32_t MakeNameEntry(std::uint8_t* out, std::uint64_t reference, const std::uint8_t* key,
                            std::uint32_t keyLength);
// The $FILE_NAME key of an $I30 entry and its name's units.
bool KeyName(const CNtfsIndex::t_Entry& e, NtfsFileName* fn, const std::uint8_t** text);

}  // namespace ZYNK
