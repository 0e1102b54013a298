#pragma once
// The user interface's own mirror of one step's disk layout: a computer, its
// disks and their partitions, each holding the engine's information record
// byte for byte. Read-only: changes go to the engine as actions and the
// mirror is rebuilt afterwards.
#include <cstdint>
#include <list>
#include <memory>

#include "common/EngineError.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/PartitionInfo.h"

enum GuiObjectKind : std::int32_t { kGuiDisk = 1, kGuiPartition = 2, kGuiComputer = 3 };
// Level of a partition object: 0 its information request failed.
enum PartitionLevel : std::int32_t { kLevelUnknown = 0, kLevelExtended = 1, kLevelTop = 2, kLevelLogical = 3 };

class CGuiObject {
 public:
  explicit CGuiObject(std::int32_t k) : kind(k) {}
  virtual ~CGuiObject() = default;
  CGuiObject(const CGuiObject&) = delete;
  CGuiObject& operator=(const CGuiObject&) = delete;

  std::int32_t kind;
  std::int32_t index = -1;
  std::int32_t handle = -1;
  EngineError lastError = 0;
  void* mapElement = nullptr;  // the disk-map row or block showing it; not owned
};

// An owning list in enumeration order; elements are only appended.
template <class T>
using CGuiList = std::list<std::unique_ptr<T>>;

class CGuiDisk;

class CGuiPartition : public CGuiObject {
 public:
  CGuiPartition() : CGuiObject(kGuiPartition) {}
  CGuiDisk* disk = nullptr;
  std::int32_t level = kLevelUnknown;
  PartitionInfo info{};
  CGuiPartition* extended = nullptr;  // only at level 3
  CGuiList<CGuiPartition> children;   // only at level 1
};

class CGuiComputer;

class CGuiDisk : public CGuiObject {
 public:
  CGuiDisk() : CGuiObject(kGuiDisk) {}
  CGuiComputer* computer = nullptr;
  CGuiList<CGuiPartition> partitions;
  DiskInfo info{};
};

class CGuiComputer : public CGuiObject {
 public:
  CGuiComputer() : CGuiObject(kGuiComputer) {}
  std::uint8_t pcRecord[529]{};
  CGuiList<CGuiDisk> disks;
  unsigned DiskCount() const { return pcRecord[0]; }
  std::int32_t DiskHandle(unsigned i) const;
};
