#pragma once
// The computer object (kind 4): its children are the disks, in index order.
#include <cstdint>

#include "engine/model/VObject.h"

class CHardDisk;

class CPc : public CVContainer {
 public:
  CPc() : CVContainer(kKindPc) {}
  ~CPc() override;

  // The short identity record every disk and partition record starts with.
  EngineError GetInfo(ObjectInfo* info) override;

  // Appends a disk after the disks of lower index; the computer owns it.
  EngineError AdoptDisk(CHardDisk* disk);
  CHardDisk* FindDiskByIndex(std::uint32_t index) const;
};
