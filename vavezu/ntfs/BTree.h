#pragma once
// The entries of one NTFS index in memory: a list in key order and, built on
// demand, an NTFS-style B-tree over it (keys in internal nodes too, each key's
// subnode holding the smaller keys, every internal node closed by an end
// item). The index code fills the list from disk or entry by entry, builds
// the tree bottom-up in one pass and writes one index block per node.
#include <cstdint>

#include "common/EngineError.h"

class CBTree {
 public:
  // One entry of the index (or an end item of an internal node) with its
  // list and tree links. The entry's length always includes 8 bytes at its
  // end for a subnode VCN.
  struct Element {
    Element* next;
    Element* prev;
    Element* parent;       // the item whose subnode holds this item's node; null in the root
    Element* child;        // first item of this item's subnode; null in leaves
    Element* nextSibling;  // neighbours in the same node
    Element* prevSibling;
    std::uint16_t itemFlags;
    std::uint32_t elementSize;  // bytes of entry storage
    std::uint8_t* Entry() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  };
  static constexpr std::uint16_t kLeafItem = 1;
  static constexpr std::uint16_t kInternalItem = 2;
  static constexpr std::uint16_t kEndItem = 4;

  CBTree() = default;
  virtual ~CBTree();
  CBTree(const CBTree&) = delete;
  CBTree& operator=(const CBTree&) = delete;

  // < 0 when the key sorts before the entry's key, 0 when equal, > 0 after.
  virtual int Compare(const void* key, const std::uint8_t* entry) { return 0; }
  // The entry is a real entry, not an end entry.
  virtual bool IsEntry(const std::uint8_t* entry) { return false; }

  void SetCapacity(std::uint32_t bytes);
  // Keeps the elements for reuse.
  void Clear();
  // Takes an element for an entry of that length at the end (or in front of
  // `before`); the entry for the caller to fill, null when memory is short.
  std::uint8_t* AppendEntry(std::uint32_t entryLength);
  std::uint8_t* InsertBefore(std::uint32_t entryLength, std::uint8_t* before);
  bool Find(const void* key, std::uint8_t** entry);
  [[nodiscard]] EngineError Build();
  Element* GetRoot();
  std::uint32_t CountNodes(Element* item);
  bool IsLoaded() const { return m_state > 1; }
  bool IsBuilt() const { return m_state == 4; }
  int State() const { return m_state; }
  std::uint8_t* FirstInOrder(Element** cursor);
  std::uint8_t* NextInOrder(Element** cursor, std::uint8_t* entry);
  void RemoveElement(std::uint8_t* entry);
  std::uint32_t ElementCount() const;

  static Element* ElementOf(std::uint8_t* entry) { return reinterpret_cast<Element*>(entry) - 1; }

 protected:
  Element* FirstElement() const { return m_first; }
  void DropState();

 private:
  Element* AllocElement(std::uint32_t entryLength);
  void LinkAfter(Element* e, Element* after);  // null: at the front
  void Unlink(Element* e);
  void PushFree(Element* e);
  bool IsOverfull(Element* item) const;
  [[nodiscard]] EngineError PlaceItem(Element* prev, Element* item, int depth);

  int m_state = 0;
  std::uint32_t m_leafCapacity = 0;
  std::uint32_t m_nodeCapacity = 0;
  Element* m_first = nullptr;
  Element* m_last = nullptr;
  Element* m_freeFirst = nullptr;
  Element* m_freeLast = nullptr;
};

// $I30: keys are UTF-16 names compared without regard to case.
class CBTreeFileName : public CBTree {
 public:
  int Compare(const void* key, const std::uint8_t* entry) override;
  bool IsEntry(const std::uint8_t* entry) override;
  // The first real entry whose name does not sort before `name`, with the
  // comparison's result; null when there is none.
  std::uint8_t* FindInsertPoint(const std::uint16_t* name, std::uint32_t nameLength, int* comparison);
  bool FindName(const std::uint16_t* name, std::uint32_t nameLength, std::uint8_t** entry);
  // Removes the name of the $FILE_NAME value and, for a Win32 or DOS name,
  // the other half of the pair of the same record. Entries removed.
  std::uint32_t RemoveFileName(const std::uint8_t* fileNameValue, std::uint64_t fileRecord);

 private:
  std::uint32_t m_keyLength = 0;
};

// The file-name tree under the name the record code uses.
using CFileNameBTree = CBTreeFileName;

// $SII: the key is a 32-bit security id.
class CBTreeSecurityId : public CBTree {
 public:
  int Compare(const void* key, const std::uint8_t* entry) override;
  bool IsEntry(const std::uint8_t* entry) override;
};

// $SDH: the key's first 32 bits are the security hash.
class CBTreeSecurityHash : public CBTree {
 public:
  int Compare(const void* key, const std::uint8_t* entry) override;
  bool IsEntry(const std::uint8_t* entry) override;
};
