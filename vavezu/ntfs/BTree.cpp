#include "vavezu/ntfs/BTree.h"

#include <cstdlib>
#include <cstring>

#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsNames.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/btree"

namespace {
// The entry of an end item in an internal node: header and subnode VCN.
constexpr std::uint32_t kEndEntryLength = 24;
// A tree deeper than this cannot come from index blocks of at least 512
// bytes over any volume; it only guards the recursion.
constexpr int kMaxBTreeDepth = 64;
}  // namespace

CBTree::~CBTree() {
  for (Element* lists[2] = {m_first, m_freeFirst}; Element* e : lists) {
    while (e) {
      Element* n = e->next;
      std::free(e);
      e = n;
    }
  }
}

void CBTree::SetCapacity(std::uint32_t bytes) {
  m_leafCapacity = m_nodeCapacity = bytes;
  m_state = 0;
}

void CBTree::PushFree(Element* e) {
  e->next = nullptr;
  e->prev = m_freeLast;
  if (m_freeLast) m_freeLast->next = e; else m_freeFirst = e;
  m_freeLast = e;
}

void CBTree::Clear() {
  while (Element* e = m_first) {
    Unlink(e);
    PushFree(e);
  }
  m_state = 0;
}

CBTree::Element* CBTree::AllocElement(std::uint32_t entryLength) {
  for (Element* e = m_freeFirst; e; e = e->next) {
    if (e->elementSize < entryLength) continue;
    if (e->prev) e->prev->next = e->next; else m_freeFirst = e->next;
    if (e->next) e->next->prev = e->prev; else m_freeLast = e->prev;
    const std::uint32_t size = e->elementSize;
    std::memset(e, 0, sizeof(Element) + size);
    e->elementSize = size;
    return e;
  }
  auto* e = static_cast<Element*>(std::calloc(1, sizeof(Element) + entryLength));
  if (e) e->elementSize = entryLength;
  return e;
}

void CBTree::LinkAfter(Element* e, Element* after) {
  e->prev = after;
  e->next = after ? after->next : m_first;
  if (e->next) e->next->prev = e; else m_last = e;
  if (after) after->next = e; else m_first = e;
}

void CBTree::Unlink(Element* e) {
  if (e->prev) e->prev->next = e->next; else m_first = e->next;
  if (e->next) e->next->prev = e->prev; else m_last = e->prev;
  e->next = e->prev = nullptr;
}

std::uint8_t* CBTree::AppendEntry(std::uint32_t entryLength) { return InsertBefore(entryLength, nullptr); }

std::uint8_t* CBTree::InsertBefore(std::uint32_t entryLength, std::uint8_t* before) {
  Element* e = AllocElement(entryLength);
  if (!e) return nullptr;
  LinkAfter(e, before ? ElementOf(before)->prev : m_last);
  m_state = 1;
  return e->Entry();
}

void CBTree::DropState() {
  m_state = m_state == 4 ? 3 : 2;
}

bool CBTree::Find(const void* key, std::uint8_t** entry) {
  if (m_state == 4) {
    Element* item = GetRoot();
    int depth = 0;
    while (item && depth < kMaxBTreeDepth) {
      int c = 0;
      const bool real = IsEntry(item->Entry());
      if (real) {
        c = Compare(key, item->Entry());
        if (c == 0) {
          if (entry) *entry = item->Entry();
          return true;
        }
      }
      if (c < 0 || !real || (item->itemFlags & kEndItem)) {
        item = item->child;
        ++depth;
      } else {
        item = item->nextSibling;
      }
    }
    return false;
  }
  if (m_state == 1) m_state = 2;
  for (Element* e = m_first; e; e = e->next) {
    if (IsEntry(e->Entry()) && Compare(key, e->Entry()) == 0) {
      if (entry) *entry = e->Entry();
      return true;
    }
  }
  return false;
}

bool CBTree::IsOverfull(Element* item) const {
  std::uint16_t sum = 0;  // the node's byte count, in 16 bits as index blocks hold it
  for (Element* e = item; e; e = e->prevSibling) sum = static_cast<std::uint16_t>(sum + ntfs::EntryLength(e->Entry()));
  return sum > ((item->itemFlags & kInternalItem) ? m_nodeCapacity : m_leafCapacity);
}

EngineError CBTree::Build() {
  if (m_state == 4) return zerr::kSuccess;
  if (m_leafCapacity == 0 || m_nodeCapacity == 0) return ZNTFS_FAIL(84);
  for (Element* e = m_first; e;) {
    Element* n = e->next;
    if (e->itemFlags & kEndItem) {
      Unlink(e);
      PushFree(e);
    } else {
      e->parent = e->child = e->nextSibling = e->prevSibling = nullptr;
    }
    e = n;
  }
  Element* prev = nullptr;
  for (Element* e = m_first; e; e = e->next) {
    if (e->itemFlags & kEndItem) continue;  // made by this build, at the front
    e->itemFlags = kLeafItem;
    ZNTFS_RETURN_IF_ERROR(PlaceItem(prev, e, 0));
    prev = e;
  }
  m_state = 4;
  return zerr::kSuccess;
}

EngineError CBTree::PlaceItem(Element* prev, Element* item, int depth) {
  if (depth > kMaxBTreeDepth) return ZNTFS_FAIL(84);
  if (!prev) {
    item->parent = item->nextSibling = item->prevSibling = nullptr;
    return zerr::kSuccess;
  }
  item->parent = prev->parent;
  item->itemFlags = prev->itemFlags;
  item->prevSibling = prev;
  item->nextSibling = prev->nextSibling;
  if (prev->nextSibling) prev->nextSibling->prevSibling = item;
  prev->nextSibling = item;
  if (!IsOverfull(item)) return zerr::kSuccess;

  Element* q = prev->prevSibling;
  if (!q) return ZNTFS_FAIL(84);
  Element* oldParent = prev->parent;
  // The left node keeps the items up to q; an internal one is closed by an
  // end item that takes over prev's subnode.
  q->nextSibling = nullptr;
  if (prev->itemFlags & kInternalItem) {
    Element* end = AllocElement(kEndEntryLength);
    if (!end) return ZNTFS_FAIL(2);
    LinkAfter(end, nullptr);
    ntfs::Put16(end->Entry(), 8, kEndEntryLength);
    end->itemFlags = kInternalItem | kEndItem;
    end->child = prev->child;
    for (Element* c = end->child; c; c = c->nextSibling) c->parent = end;
    end->prevSibling = q;
    q->nextSibling = end;
  }
  Element* left = q;
  while (left->prevSibling) left = left->prevSibling;
  for (Element* e = left; e; e = e->nextSibling) e->parent = prev;
  prev->child = left;
  // The right node starts with item.
  item->prevSibling = nullptr;
  prev->prevSibling = prev->nextSibling = nullptr;

  Element* newParent;
  if (!oldParent) {
    Element* end = AllocElement(kEndEntryLength);
    if (!end) return ZNTFS_FAIL(2);
    LinkAfter(end, nullptr);
    ntfs::Put16(end->Entry(), 8, kEndEntryLength);
    end->itemFlags = kInternalItem | kEndItem;
    end->child = item;
    prev->parent = nullptr;
    prev->itemFlags = kInternalItem;
    prev->nextSibling = end;
    end->prevSibling = prev;
    newParent = end;
    for (Element* e = item; e; e = e->nextSibling) e->parent = newParent;
    return zerr::kSuccess;
  }
  if (!(oldParent->itemFlags & kEndItem)) return ZNTFS_FAIL(84);
  newParent = oldParent;
  for (Element* e = item; e; e = e->nextSibling) e->parent = newParent;
  newParent->child = item;
  // The separator goes in front of the parent's end item, splitting that
  // level in turn when it overflows.
  Element* before = newParent->prevSibling;
  if (!before) {
    // Only the end item in the parent: the separator becomes its first item.
    prev->parent = newParent->parent;
    prev->itemFlags = kInternalItem;
    prev->nextSibling = newParent;
    newParent->prevSibling = prev;
    return zerr::kSuccess;
  }
  prev->nextSibling = nullptr;
  return PlaceItem(before, prev, depth + 1);
}

CBTree::Element* CBTree::GetRoot() {
  if (m_state != 4 || !m_first) return nullptr;
  // Any element leads to the root through its parents.
  Element* e = m_last;
  for (int depth = 0; e->parent && depth < kMaxBTreeDepth; ++depth) e = e->parent;
  while (e->prevSibling) e = e->prevSibling;
  return e;
}

std::uint32_t CBTree::CountNodes(Element* item) {
  if (m_state != 4) return 0;
  if (!item) item = GetRoot();
  if (!item) return 0;
  std::uint32_t n = 1;
  for (Element* e = item; e; e = e->nextSibling)
    if (e->child) n += CountNodes(e->child);
  return n;
}

std::uint8_t* CBTree::FirstInOrder(Element** cursor) {
  if (cursor) *cursor = m_first;
  return m_first ? m_first->Entry() : nullptr;
}

std::uint8_t* CBTree::NextInOrder(Element** cursor, std::uint8_t* entry) {
  Element* e = cursor ? *cursor : nullptr;
  if (entry && (!e || e->Entry() != entry)) {
    for (e = m_first; e && e->Entry() != entry; e = e->next) {
    }
  }
  e = e ? e->next : m_first;
  while (e && !IsEntry(e->Entry())) e = e->next;
  if (cursor) *cursor = e;
  return e ? e->Entry() : nullptr;
}

void CBTree::RemoveElement(std::uint8_t* entry) {
  if (!entry) return;
  Element* e = ElementOf(entry);
  Unlink(e);
  PushFree(e);
}

std::uint32_t CBTree::ElementCount() const {
  std::uint32_t n = 0;
  for (Element* e = m_first; e; e = e->next) ++n;
  return n;
}

// ---- key kinds ----

int CBTreeFileName::Compare(const void* key, const std::uint8_t* entry) {
  const std::uint8_t* value = ntfs::EntryKey(entry);
  return NtfsNameCompare(key, m_keyLength, ntfs::FileNameText(value), ntfs::U8(value, ntfs::kFnNameLength), false);
}

bool CBTreeFileName::IsEntry(const std::uint8_t* entry) { return ntfs::EntryLength(entry) > 82; }

std::uint8_t* CBTreeFileName::FindInsertPoint(const std::uint16_t* name, std::uint32_t nameLength, int* comparison) {
  m_keyLength = nameLength;
  for (Element* e = FirstElement(); e; e = e->next) {
    if (!IsEntry(e->Entry())) continue;
    const int c = Compare(name, e->Entry());
    if (c <= 0) {
      if (comparison) *comparison = c;
      return e->Entry();
    }
  }
  return nullptr;
}

bool CBTreeFileName::FindName(const std::uint16_t* name, std::uint32_t nameLength, std::uint8_t** entry) {
  m_keyLength = nameLength;
  return Find(name, entry);
}

std::uint32_t CBTreeFileName::RemoveFileName(const std::uint8_t* fileNameValue, std::uint64_t fileRecord) {
  std::uint16_t name[255];
  const std::uint32_t length = ntfs::U8(fileNameValue, ntfs::kFnNameLength);
  std::memcpy(name, ntfs::FileNameText(fileNameValue), 2u * length);
  std::uint8_t* found = nullptr;
  if (!FindName(name, length, &found)) return 0;
  DropState();
  std::uint32_t removed = 0;
  const std::uint8_t ns = ntfs::U8(ntfs::EntryKey(found), ntfs::kFnNamespace);
  if (ns == ntfs::kWin32Name || ns == ntfs::kDosName) {
    const std::uint8_t twin = ns == ntfs::kWin32Name ? ntfs::kDosName : ntfs::kWin32Name;
    for (Element* e = FirstElement(); e;) {
      Element* n = e->next;
      std::uint8_t* entry = e->Entry();
      if (entry != found && IsEntry(entry) &&
          (ntfs::U64(entry, 0) & 0xFFFFFFFFFFFFull) == (fileRecord & 0xFFFFFFFFFFFFull) &&
          ntfs::U8(ntfs::EntryKey(entry), ntfs::kFnNamespace) == twin) {
        RemoveElement(entry);
        DropState();
        ++removed;
      }
      e = n;
    }
  }
  RemoveElement(found);
  return removed + 1;
}

int CBTreeSecurityId::Compare(const void* key, const std::uint8_t* entry) {
  const std::uint32_t a = ntfs::U32(key, 0);
  const std::uint32_t b = ntfs::U32(ntfs::EntryKey(entry), 0);
  return a < b ? -1 : a > b ? 1 : 0;
}
bool CBTreeSecurityId::IsEntry(const std::uint8_t* entry) { return ntfs::EntryLength(entry) >= 40; }

int CBTreeSecurityHash::Compare(const void* key, const std::uint8_t* entry) {
  const std::uint32_t a = ntfs::U32(key, 0);
  const std::uint32_t b = ntfs::U32(ntfs::EntryKey(entry), 0);
  return a < b ? -1 : a > b ? 1 : 0;
}
bool CBTreeSecurityHash::IsEntry(const std::uint8_t* entry) { return ntfs::EntryLength(entry) >= 48; }

#undef ZNTFS_MODULE
