#pragma once
// Base of every object of the engine's model (steps, the computer, disks,
// partitions, free space, file-system objects, archives, dynamic volumes) and
// the container with an ordered list of children.
//
// Records that cross the engine interface name model objects by 32-bit
// handles. Every object registers itself in the process-wide handle table for
// its lifetime, so a record's handle is checked against the table (and the
// object's kind) before it is used; a stale handle finds nothing.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/EngineError.h"
#include "common/HandleTable.h"
#include "common/Packed.h"

// Model kinds.
enum : std::int32_t {
  kKindList = 2,
  kKindStep = 3,
  kKindPc = 4,
  kKindPcRef = 5,  // the computer, as identity records name it
  kKindHardDisk = 8,
  kKindHardDisk9 = 9,
  kKindHardDisk10 = 10,
  kKindHardDisk12 = 12,
  kKindPartition = 13,
  kKindExtended = 17,
  kKindFsObject = 18,
  kKindArchive = 19,
  kKindArchiveList = 20,
  kKindDynamicVolume = 21,
};

// The characters "VOBJ" read as a little-endian word.
inline constexpr std::uint32_t kVObjectTag = 0x4A424F56;

// The 156-byte identity record that finds the same object in another step.
struct ZPACKED ObjectInfo {
  LE32 kind;
  LE32 diskIndex;
  LE32 partitionNumber;
  LE32 partitionKey;  // read by the step's queue; not written by the model
  LE32 pcKind;
  LE32 reserved20;
  LE32 flags;  // partition: bit 0 primary, bit 1 extended, bit 2 locked
  LE32 diskSignature;
  std::uint8_t gptTypeGuid[16];
  std::uint8_t gptPartitionGuid[16];
  std::uint8_t reserved64[28];
  LE32 objectId;
  std::uint8_t reserved96[60];
};
ZRECORD_SIZE(ObjectInfo, 156);
ZRECORD_OFFSET(ObjectInfo, pcKind, 16);
ZRECORD_OFFSET(ObjectInfo, flags, 24);
ZRECORD_OFFSET(ObjectInfo, diskSignature, 28);
ZRECORD_OFFSET(ObjectInfo, gptTypeGuid, 32);
ZRECORD_OFFSET(ObjectInfo, gptPartitionGuid, 48);
ZRECORD_OFFSET(ObjectInfo, objectId, 92);

// The 16-byte request of the comment actions. The data field is the handle of
// a caller buffer (see ZRecordBuffer) rather than an address.
struct ZPACKED PropertyRequest {
  LE32 object;  // handle of the model object
  LE32 data;    // handle of the caller's buffer
  LE32 word;
  LE32 size;  // set: bytes to store; get: capacity in, stored length out
};
ZRECORD_SIZE(PropertyRequest, 16);

// A caller's memory handed to the engine through a record: registered in the
// handle table (domain zkind::kBuffer) with its capacity, so the engine never
// writes past what the caller gave.
struct ZRecordBuffer {
  void* data = nullptr;
  std::uint32_t capacity = 0;
};
inline constexpr std::uint32_t kBufferKind = zkind::Make(zkind::kBuffer, 1);
// Registers a buffer; the returned handle stays valid until UnregisterBuffer.
ZHandle RegisterBuffer(ZRecordBuffer* buffer);
void UnregisterBuffer(ZHandle h);
ZRecordBuffer* ResolveBuffer(ZHandle h);

// A property buffer owned by its object.
class CVBuffer {
 public:
  CVBuffer() = default;
  CVBuffer(const CVBuffer&) = delete;
  CVBuffer& operator=(const CVBuffer&) = delete;
  const std::uint8_t* Data() const { return m_data.get(); }
  std::uint32_t Length() const { return m_length; }
  std::uint32_t Word() const { return m_word; }
  void Clear() {
    m_data.reset();
    m_length = 0;
    m_word = 0;
  }
  // Replaces the contents with a copy; false when memory runs out (then empty).
  bool Assign(const void* data, std::uint32_t length, std::uint32_t word);

 private:
  std::unique_ptr<std::uint8_t[]> m_data;
  std::uint32_t m_length = 0;
  std::uint32_t m_word = 0;
};

class CVContainer;

class CVObject {
 public:
  explicit CVObject(std::int32_t kind);
  CVObject(const CVObject&) = delete;
  CVObject& operator=(const CVObject&) = delete;

  // Virtual operations, in slot order.
  virtual ~CVObject();
  virtual std::uint32_t GetLastError() const { return m_lastError; }
  virtual EngineError Wipe(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError ExtendedWipe(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError ExtendedWipeUnusedSpace(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError ChangeSid(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError Restore(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError Backup(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError SetPropertiesA(const PropertyRequest* request) { return SetProperty(m_propertyA, request); }
  virtual EngineError SetPropertiesB(const PropertyRequest* request) { return SetProperty(m_propertyB, request); }
  virtual EngineError GetPropertiesA(PropertyRequest* request) { return GetProperty(m_propertyA, request); }
  virtual EngineError GetPropertiesB(PropertyRequest* request) { return GetProperty(m_propertyB, request); }
  virtual EngineError CopyProperties(CVObject* other);
  virtual EngineError GetInfo(ObjectInfo* info) { return zerr::kInvalidOpcode; }
  virtual CVObject* GetObjectHandle(const ObjectInfo* info) {
    m_lastError = zerr::kInvalidOpcode;
    return nullptr;
  }
  virtual CVObject* GetParent() const { return m_parent; }
  virtual void SetParent(CVObject* parent) { m_parent = parent; }
  virtual void SetListLink(CVContainer* container) { m_container = container; }
  virtual bool IsInUse(std::uint32_t flags) { return false; }
  virtual EngineError SurfaceTest(void* request) { return zerr::kInvalidOpcode; }
  virtual std::uint64_t EstimateBackupSizeKb() { return 0; }
  virtual std::uint64_t EstimateBackupSize(std::uint8_t compression, std::uint8_t mode) { return 0; }
  virtual bool IsInFirstStep() const;

  // Non-virtual accessors.
  std::int32_t GetType() const { return m_kind; }
  std::uint32_t GetId() const { return m_id; }
  void SetId(std::uint32_t id) { m_id = id; }
  CVObject* GetPrototype() const { return m_prototype; }
  void SetPrototype(CVObject* prototype) { m_prototype = prototype; }
  CVContainer* GetListLink() const { return m_container; }
  void SetLastError(std::uint32_t error) { m_lastError = error; }
  std::uint32_t Tag() const { return m_tag; }
  // The handle that records use for this object.
  ZHandle GetHandle() const { return m_handle; }
  const CVBuffer& PropertyA() const { return m_propertyA; }
  const CVBuffer& PropertyB() const { return m_propertyB; }

  // The handle-table kind of a model object of this model kind.
  static constexpr std::uint32_t HandleKind(std::int32_t kind) {
    return zkind::Make(zkind::kModel, static_cast<std::uint32_t>(kind));
  }

 protected:
  std::uint32_t m_lastError = 0;

 private:
  static EngineError SetProperty(CVBuffer& buffer, const PropertyRequest* request);
  static EngineError GetProperty(const CVBuffer& buffer, PropertyRequest* request);

  std::uint32_t m_tag;
  std::int32_t m_kind;
  std::uint32_t m_id;
  CVObject* m_prototype;
  CVBuffer m_propertyA;
  CVBuffer m_propertyB;
  CVObject* m_parent = nullptr;
  CVContainer* m_container = nullptr;
  ZHandle m_handle = kNullHandle;
};

class CVContainer : public CVObject {
 public:
  explicit CVContainer(std::int32_t kind);
  ~CVContainer() override;

  // Virtual operations appended after those of CVObject.
  virtual std::int32_t GetChildIndex(const CVObject* child) const;
  virtual CVObject* GetChildAt(std::int32_t index) const;

  struct Link {
    Link* prev;
    Link* next;
    CVObject* object;
  };

  std::uint32_t GetChildCount() const { return m_count; }
  Link* FindLink(const CVObject* object) const;
  CVObject* GetFirstChild() const { return m_first ? m_first->object : nullptr; }
  CVObject* GetLastChild() const { return m_last ? m_last->object : nullptr; }
  CVObject* GetNextChild(const CVObject* child);
  CVObject* GetPrevChild(const CVObject* child);
  EngineError InsertChildAfter(CVObject* object, const CVObject* after);
  EngineError AddChild(CVObject* object) { return InsertChildAfter(object, GetLastChild()); }
  EngineError InsertChildFirst(CVObject* object) { return InsertChildAfter(object, nullptr); }
  EngineError InsertChildBefore(CVObject* object, const CVObject* before);
  EngineError RemoveChild(CVObject* object);
  EngineError DeleteChild(CVObject* object);
  std::uint32_t RemoveAllChildren();
  std::uint32_t DeleteAllChildren();

 private:
  Link* m_first = nullptr;
  Link* m_last = nullptr;
  std::uint32_t m_count = 0;
};

// Model-object tests; all accept null.
bool IsVObject(const CVObject* object);
// Resolves a record's handle to a live model object (null when stale, foreign
// or not a model object).
CVObject* ResolveVObject(ZHandle handle);
bool IsDiskObject(const CVObject* object);
bool IsPartitionObject(const CVObject* object);
bool IsDynamicVolume(const CVObject* object);
EngineError CheckDiskObject(const CVObject* object);

// The engine's step layer answers whether a step has an older step; the model
// sits below it and asks through this hook (unset: every step is the first).
using StepHasPreviousFn = bool (*)(const CVObject* step);
void SetStepHasPreviousHook(StepHasPreviousFn fn);

// The unmount-lock scope: raised around operations that may unmount
// partitions for raw access.
void EnterUnmountLock();
void LeaveUnmountLock();
bool IsUnmountLockActive();
