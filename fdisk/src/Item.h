#pragma once
// The common base of every item of the library's tree: place in the tree,
// reference count, listeners, owning library.
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "fdisk/src/FDisk.h"

class CFDisk;
class CMbrPartitionItem;
class CMbrDiskItem;
class CGptPartitionItem;
class CGptDiskItem;

class CFDiskItem : public ZYNK::CMemBased, public IFDiskItem {
 public:
  CFDiskItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library);
  ~CFDiskItem() override;

  // Internal queries; the base answers none.
  virtual CFDiskDevice* GetDiskDevice() { return nullptr; }
  virtual CMbrPartitionItem* AsMbrPartition() { return nullptr; }
  virtual CMbrDiskItem* AsMbrDisk() { return nullptr; }
  virtual CGptPartitionItem* AsGptPartition() { return nullptr; }
  virtual CGptDiskItem* AsGptDisk() { return nullptr; }

  // IFDiskItem
  std::uint32_t AddRef() override { return m_nRefCount++; }
  std::uint32_t Release() override;
  std::uint32_t GetRefCount() override { return m_nRefCount; }
  IFDiskItem* GetFirstChild() override { return m_pFirstChild; }
  IFDiskItem* GetParent() override { return m_pParent; }
  IFDiskItem* GetNext() override { return m_pNext; }
  IFDiskItem* GetPrev() override { return m_pPrev; }
  IFDisk* GetLibrary() override;
  FDiskResult Advise(IFDiskListener* listener) override;
  FDiskResult Unadvise(IFDiskListener* listener) override;
  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;

  static CFDiskItem* From(IFDiskItem* item) { return static_cast<CFDiskItem*>(item); }

  CFDiskItem* Parent() const { return m_pParent; }
  CFDiskItem* FirstChild() const { return m_pFirstChild; }
  CFDiskItem* Next() const { return m_pNext; }
  CFDiskItem* Prev() const { return m_pPrev; }
  CFDisk* Library() const { return m_pLibrary; }

  // Tree operations.
  void AppendTo(CFDiskItem* parent);
  // Under `parent` directly after `sibling`, or first when there is none.
  void InsertAfter(CFDiskItem* parent, CFDiskItem* sibling);
  // Leaves the parent's list and the sibling chain; children stay attached.
  void Unlink();
  // Children first, then listeners (when notifying), then the item itself.
  // Each item leaves the tree before its reference is dropped, so one that
  // someone still holds is left detached, never with links to freed items.
  static std::uint32_t ReleaseSubtree(CFDiskItem* item, bool notify);
  static std::uint32_t ReleaseChildren(CFDiskItem* item, bool notify);
  void Notify(std::uint32_t event, std::uint32_t argument);

 protected:
  // Called when the item leaves the tree for good: drop links to other items.
  virtual void OnDetached() {}
  // Writes the kind and `length` bytes of data into an information record.
  static FDiskResult PutInfo(std::uint32_t kind, const void* data, std::uint32_t length, void* output,
                             std::uint32_t outputLength, std::uint32_t* returned);
  static FDiskResult PutU32(std::uint32_t value, void* output, std::uint32_t outputLength, std::uint32_t* returned);

  void* AllocZero(std::uint64_t size) { return FdAllocZero(m_pMemoryManager, size); }
  void Free(void* block) { FdFree(m_pMemoryManager, block); }

 private:
  struct ListenerNode {
    ListenerNode* next;
    IFDiskListener* listener;
  };
  std::uint32_t m_nRefCount = 1;
  ListenerNode* m_pListeners = nullptr;
  CFDisk* m_pLibrary;
  CFDiskItem* m_pParent = nullptr;
  CFDiskItem* m_pFirstChild = nullptr;
  CFDiskItem* m_pNext = nullptr;
  CFDiskItem* m_pPrev = nullptr;
};

inline void SetReturned(std::uint32_t* returned, std::uint32_t value) {
  if (returned) *returned = value;
}
