#include "fdisk/src/Item.h"

#include <cstring>

#include "fdisk/src/FDiskApi.h"

CFDiskItem::CFDiskItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library)
    : ZYNK::CMemBased(manager), m_pLibrary(library) {
  if (parent) AppendTo(parent);
}

CFDiskItem::~CFDiskItem() {
  while (m_pListeners) {
    ListenerNode* next = m_pListeners->next;
    Free(m_pListeners);
    m_pListeners = next;
  }
  Unlink();
  // Children still attached (held elsewhere) lose their parent, not their memory.
  for (CFDiskItem* c = m_pFirstChild; c;) {
    CFDiskItem* next = c->m_pNext;
    c->m_pParent = nullptr;
    c->m_pNext = c->m_pPrev = nullptr;
    c = next;
  }
  m_pFirstChild = nullptr;
}

std::uint32_t CFDiskItem::Release() {
  if (m_nRefCount == 0) return 0;
  const std::uint32_t left = --m_nRefCount;
  if (left == 0) delete this;
  return left;
}

IFDisk* CFDiskItem::GetLibrary() { return m_pLibrary ? m_pLibrary->Interface() : nullptr; }

FDiskResult CFDiskItem::Advise(IFDiskListener* listener) {
  auto* node = static_cast<ListenerNode*>(AllocZero(sizeof(ListenerNode)));
  if (!node) return FDISK_FAIL(fdr::kNoMemory);
  node->listener = listener;
  node->next = m_pListeners;
  m_pListeners = node;
  return 0;
}

FDiskResult CFDiskItem::Unadvise(IFDiskListener* listener) {
  for (ListenerNode** p = &m_pListeners; *p; p = &(*p)->next) {
    if ((*p)->listener == listener) {
      ListenerNode* gone = *p;
      *p = gone->next;
      Free(gone);
      return 0;
    }
  }
  return FDISK_FAIL(fdr::kBadArgument);
}

FDiskResult CFDiskItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  return FDISK_FAIL(fdr::kDriverBadParameters);
}

void CFDiskItem::Notify(std::uint32_t event, std::uint32_t argument) {
  for (ListenerNode* n = m_pListeners; n;) {
    ListenerNode* next = n->next;  // a listener may unadvise itself
    if (n->listener) n->listener->OnItemEvent(event, argument);
    n = next;
  }
}

void CFDiskItem::AppendTo(CFDiskItem* parent) {
  Unlink();
  m_pParent = parent;
  CFDiskItem* last = parent->m_pFirstChild;
  while (last && last->m_pNext) last = last->m_pNext;
  if (last) {
    last->m_pNext = this;
    m_pPrev = last;
  } else {
    parent->m_pFirstChild = this;
  }
}

void CFDiskItem::InsertAfter(CFDiskItem* parent, CFDiskItem* sibling) {
  Unlink();
  m_pParent = parent;
  if (!sibling) {
    m_pNext = parent->m_pFirstChild;
    if (m_pNext) m_pNext->m_pPrev = this;
    parent->m_pFirstChild = this;
    return;
  }
  m_pPrev = sibling;
  m_pNext = sibling->m_pNext;
  if (m_pNext) m_pNext->m_pPrev = this;
  sibling->m_pNext = this;
}

void CFDiskItem::Unlink() {
  if (m_pParent && m_pParent->m_pFirstChild == this) m_pParent->m_pFirstChild = m_pNext;
  if (m_pPrev) m_pPrev->m_pNext = m_pNext;
  if (m_pNext) m_pNext->m_pPrev = m_pPrev;
  m_pParent = m_pNext = m_pPrev = nullptr;
}

std::uint32_t CFDiskItem::ReleaseSubtree(CFDiskItem* item, bool notify) {
  if (!item) return 0;
  std::uint32_t visited = ReleaseChildren(item, notify);
  if (notify) item->Notify(kItemEventReleased, 0);
  item->Unlink();
  item->m_pLibrary = nullptr;
  item->OnDetached();
  item->Release();
  return visited + 1;
}

std::uint32_t CFDiskItem::ReleaseChildren(CFDiskItem* item, bool notify) {
  std::uint32_t visited = 0;
  for (CFDiskItem* c = item->m_pFirstChild; c;) {
    CFDiskItem* next = c->m_pNext;
    visited += ReleaseSubtree(c, notify);
    c = next;
  }
  return visited;
}

FDiskResult CFDiskItem::PutInfo(std::uint32_t kind, const void* data, std::uint32_t length, void* output,
                                std::uint32_t outputLength, std::uint32_t* returned) {
  if (!output || outputLength < kItemInfoSize || length > kItemInfoSize - 4) return FDISK_FAIL(fdr::kBufferTooSmall);
  auto* out = static_cast<std::uint8_t*>(output);
  zbits::PutLE32(out, kind);
  if (length) std::memcpy(out + 4, data, length);
  SetReturned(returned, length);
  return 0;
}

FDiskResult CFDiskItem::PutU32(std::uint32_t value, void* output, std::uint32_t outputLength,
                               std::uint32_t* returned) {
  if (!output || outputLength < 4) return FDISK_FAIL(fdr::kBufferTooSmall);
  zbits::PutLE32(output, value);
  SetReturned(returned, 4);
  return 0;
}
