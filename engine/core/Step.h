#pragma once
// Steps: layers of planned operations, each over its own copy of the
// computer model, and the queue of operations accepted on a step.
#include <cstdint>
#include <vector>

#include "common/EngineError.h"
#include "engine/model/Pc.h"
#include "engine/model/VObject.h"

class CDiskRWBlock;
class IFDisk;

// One queued operation. The record is the engine's own copy, with object
// handles turned into ObjectIds where the action's layout has them.
struct PendingOp {
  std::uint8_t converted = 0;
  std::int32_t action = 0;
  std::uint8_t* record = nullptr;
  std::uint32_t length = 0;
  EngineError result = 0;
  PendingOp* previous = nullptr;
  PendingOp* next = nullptr;
};

// The start flags of the root step.
inline constexpr std::uint32_t kStartUseNoChs = 0x08;
inline constexpr std::uint32_t kStartCdbEmulator = 0x10;

class CStep : public CVContainer {
 public:
  CStep();
  ~CStep() override;

  // ---- operations of CVObject replaced here ----
  CVObject* GetObjectHandle(const ObjectInfo* info) override;

  // ---- step operations, in slot order ----
  // The first partition with this drive letter or volume label.
  virtual CVObject* FindPartitionByLetter(std::uint8_t letter);
  virtual CVObject* FindPartitionByLabel(const char* label);
  // The partition whose mount path is the longest prefix of the path; rest
  // (when given, at least 256 bytes) receives the path after it.
  virtual CVObject* FindPartitionByPath(const char* path, char* rest, std::size_t restSize);
  virtual CVObject* GetBootPartition();
  virtual CVObject* GetVorlanePartition();
  virtual PendingOp* GetQueueHead() const { return m_queue; }
  virtual void SetBlockingPartition(CVObject* partition) { m_blocking = partition; }
  virtual CVObject* GetBlockingPartition() const { return m_blocking; }
  // Makes the step's empty computer object and enters it as child.
  virtual EngineError CreatePc();
  virtual std::uint32_t MaxSectorsConstant() const { return 0x3FFFFF; }

  // ---- non-virtual ----
  // Copies the record into a new entry at the queue's tail and replaces its
  // handles; the replacement's result becomes the step's last error. Null
  // (last error 65562) when memory runs out.
  PendingOp* QueueOperation(std::int32_t action, const void* record, std::uint32_t length);
  // Removes an entry from the queue and frees it.
  void DropOperation(PendingOp* op);

  // Builds the root over the machine's disks; 69632 when a root exists.
  EngineError ConstructRoot(std::uint32_t startFlags);
  // Step-chain actions (record: 4 bytes for a handle).
  EngineError OpenStep(void* record);
  EngineError CloseStep(void* record);
  EngineError GetPreviousStep(void* record);
  EngineError GetNextStep(void* record);

  CStep* Next() const { return m_next; }
  CStep* Previous() const { return m_previous; }
  CPc* GetPc() const { return m_pc; }
  std::uint32_t StartFlags() const { return m_startFlags; }
  std::size_t DeviceCount() const { return m_devices.size(); }
  IFDisk* Library() const { return m_fdisk; }
  std::uint32_t QueueLength() const;

 private:
  EngineError ScanDisks();

  CStep* m_next = nullptr;
  CStep* m_previous = nullptr;
  CPc* m_pc = nullptr;
  PendingOp* m_queue = nullptr;
  PendingOp* m_tail = nullptr;  // appends stay O(1) on long queues
  CVObject* m_blocking = nullptr;
  std::vector<CDiskRWBlock*> m_devices;
  IFDisk* m_fdisk = nullptr;
  std::uint32_t m_startFlags = 0;
};

// null: the root step; a live step handle: that step; anything else: null.
CStep* ResolveStep(ZHandle handle);
// The codes whose requests are queued while a step is virtual.
bool IsQueuedCode(std::int32_t action);
// The operation's name for the journal, null for codes without one.
const char* OperationName(std::int32_t action);
// Writes the ObjectId of a model object: 69642 for null, 69638 for no model object.
EngineError GetObjectId(CVObject* object, ObjectInfo* out);
// The handle fields of a queued record of this action and the length the
// layout needs; false for actions whose records carry no handles we know of.
bool QueuedHandleFields(std::int32_t action, std::uint32_t* minimum, std::uint32_t offsets[2]);
// Both are moves of the same partition with the same options.
bool IsSameMove(CStep* step, const PendingOp* a, const PendingOp* b);
