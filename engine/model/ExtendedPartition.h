#pragma once
// The extended partition (kind 17): its children are the logical partitions
// and the free space inside it, in on-disk order.
#include <cstdint>
#include <vector>

#include "engine/model/PartitionBase.h"

class CExtendedPartition : public CPartitionBase {
 public:
  CExtendedPartition() : CPartitionBase(kKindExtended) {}
  ~CExtendedPartition() override;

  EngineError InitAsCopyOf(CHardDisk* disk, CPartitionBase* source) override;
  bool IsInUse(std::uint32_t flags) override;
  bool IsReadable() const override { return true; }
  std::uint32_t GetMinimumSectors(CHardDisk* disk) override;
  EngineError GetPartitionInfo(PartitionInfo* info) override;

  // Operations appended after those of CPartitionBase, in slot order.
  virtual EngineError InitFromEntryEx(CHardDisk* disk, const PartitionEntry* entry, std::uint32_t rebuildOnly);
  virtual EngineError ClearLogicals();
  virtual EngineError InsertLogical(CPartitionBase* logical);
  virtual EngineError AddLogicalFromEntry(const PartitionEntry* entry, CPartitionBase** out);
  virtual EngineError DeleteLogical(CPartitionBase* logical);
  virtual EngineError DeleteLogicalAt(std::int32_t n);
  // Reads the chain of extended boot records into logical partitions (with
  // rebuildOnly only the free space is rebuilt).
  virtual EngineError LoadLogicals(std::uint32_t rebuildOnly);
  virtual EngineError StoreLogicalRecords();
  // Writes one extended boot record: a logical partition and the link to the
  // next record (linkCount 0: no link).
  virtual EngineError WriteEbr(std::uint32_t ebrSector, std::uint8_t type, bool active, std::uint32_t first,
                               std::uint32_t count, std::uint32_t linkStart, std::uint32_t linkCount);
  // Writes the whole chain (real mode); in virtual mode only the free space
  // is rebuilt.
  virtual EngineError WriteEbrChain();
  // Where each allocated logical's record goes; an error when a logical
  // leaves no sector for it. Checked before anything is written.
  EngineError PlanEbrChain(std::vector<CPartitionBase*>* logicals, std::vector<std::uint32_t>* ebrs);

  // The longest chain followed: more links than this are a loop or damage.
  static constexpr int kMaxLogicals = 256;

  // Rebuilds the free-space objects between the logical partitions.
  EngineError RebuildFreeSpace();
  // Sets disk and owner on every logical and links their entries.
  void ReparentLogicals();
  CPartitionBase* GetLogicalAt(std::int32_t n) const;
};
