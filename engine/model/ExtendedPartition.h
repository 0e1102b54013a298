#pragma once
// The extended partition (kind 17): its children are the logical partitions
// and the free space inside it, in on-disk order.
#include <cstdint>

#include "engine/model/PartitionBase.h"

class CExtendedPartition : public CPartitionBase {
 public:
  CExtendedPartition() : CPartitionBase(kKindExtended) {}
  ~CExtendedPartition() override;

  EngineError InitAsCopyOf(CHardDisk* disk, CPartitionBase* source) override;

  // Rebuilds the free-space objects between the logical partitions.
  EngineError RebuildFreeSpace();
  // Appends a logical partition in sector order; the extended partition owns it.
  EngineError AdoptLogical(CPartitionBase* logical);
  // Sets disk and owner on every logical and links their entries.
  void ReparentLogicals();
  CPartitionBase* GetLogicalAt(std::int32_t n) const;
};
