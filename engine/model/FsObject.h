#pragma once
// The file-system object of a partition (kind 18): the partition's current
// record with the facts found by probing its volume, and the rule of when the
// volume is probed again.
#include <cstdint>

#include "engine/model/PartitionRecord.h"
#include "engine/model/VObject.h"

class CPartitionBase;
struct UnsupportedFs;

class CFsObject : public CVObject {
 public:
  explicit CFsObject(CPartitionBase* partition);

  // Operations appended after those of CVObject, in slot order.
  virtual EngineError SetRecord(const PartitionRecord* record, CFsObject* source);
  virtual void Clear();
  virtual EngineError GetRecordCopy(PartitionRecord* out) const;
  virtual EngineError SetRecordCopy(const PartitionRecord* in);
  virtual CFsObject* GetOwnerRef() const { return m_ownerRef; }
  virtual void SetOwnerRef(CFsObject* other);
  virtual CPartitionBase* GetPartition() const { return m_partition; }

  const PartitionRecord& Record() const { return m_record; }
  PartitionRecord& MutableRecord() { return m_record; }
  const std::uint8_t* VolumeSerial() const { return m_volumeSerial; }
  // The volume the probes recognised without taking it; null when the
  // volume is one they take, or none at all.
  const UnsupportedFs* Unsupported() const { return m_unsupported; }

 private:
  std::uint8_t m_volumeSerial[8] = {};
  PartitionRecord m_record{};
  CFsObject* m_ownerRef = nullptr;
  const UnsupportedFs* m_unsupported = nullptr;
  CPartitionBase* m_partition;
};

// Core result codes (1 to 0xFFFF) as engine errors.
inline EngineError CoreResultToError(std::uint32_t code) {
  return code == 0 ? 0 : (code <= 0xFFFF ? 0x10000u + code + 16 : code);
}
