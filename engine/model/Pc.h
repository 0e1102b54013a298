#pragma once
// The computer object (kind 4): its children are the disks, in ascending
// disk-index order; it owns them.
#include <cstdint>

#include "engine/model/VObject.h"

class CHardDisk;
class CPartitionBase;
class IFDisk;
class IFDiskItem;

struct DiskRecord;

class CPc : public CVContainer {
 public:
  CPc() : CVContainer(kKindPc) {}
  ~CPc() override;

  // The short identity record every disk and partition record starts with.
  EngineError GetInfo(ObjectInfo* info) override;

  // Operations appended after those of CVContainer, in slot order.
  virtual EngineError Init(CVObject* parentStep, CPc* source);
  virtual EngineError CopyDisksFrom(CPc* source);
  virtual void DumpDisks(class CTextLog* log);
  virtual EngineError AddVirtualDisk();
  virtual std::uint32_t Reserved30() { return 0; }
  virtual std::uint32_t Clear();
  virtual CHardDisk* FindDiskByIndex(std::uint32_t index) const;
  virtual CHardDisk* FindDisk(const ObjectInfo* info, bool exactSignature);
  virtual EngineError Reserved34() { return zerr::kInvalidOpcode; }
  virtual EngineError Reserved35() { return zerr::kInvalidOpcode; }
  virtual const std::uint8_t* GetUsedDriveLetters();
  virtual CPartitionBase* FindPartitionByDriveLetter(std::uint8_t letter);
  virtual CPartitionBase* FindPartitionByLabel(const char* label);
  virtual CPartitionBase* FindFirstSpecialPartition();
  virtual std::uint32_t SetFlags(std::uint32_t flags) { return m_copyFlag = flags; }
  virtual std::uint32_t GetFlags() const { return m_copyFlag; }
  virtual EngineError AddDisk(IFDiskItem* item, CHardDisk** out);
  // For every member partition of every volume of a dynamic-disk group
  // item, the volume object on its disk (the disk added when it is not
  // there yet).
  virtual EngineError LoadDynamicVolumes(IFDiskItem* group);
  // Copies the source disk (handle at 369) onto the target (handle at 365)
  // with the record's copy options: while a step is planned only the
  // target's model changes; in real mode the data is copied, the table
  // written last.
  virtual EngineError CopyDisk(DiskRecord* request);

  // Builds the model of every disk the library reports: one disk object per
  // disk item, the partition items of GPT disks, and the free space.
  EngineError LoadFromLibrary(IFDisk* library);
  // Places a disk by its index (used by AddDisk); the computer owns it.
  EngineError AdoptDisk(CHardDisk* disk);
  // Byte i is non-zero when drive letter 'A' + i belongs to a partition.
  void CollectDiskEntries(std::uint8_t out[26]);

 private:
  std::uint32_t m_copyFlag = 0;
  std::uint8_t m_usedLetters[26] = {};
};
