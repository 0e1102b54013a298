#include "engine/model/VObject.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {
std::atomic<std::uint32_t> g_nextObjectId{1};
std::atomic<int> g_unmountLock{0};
StepHasPreviousFn g_stepHasPrevious = nullptr;
}  // namespace

// ---- record buffers ---------------------------------------------------------

ZHandle RegisterBuffer(ZRecordBuffer* buffer) { return CHandleTable::Instance().Add(buffer, kBufferKind); }
void UnregisterBuffer(ZHandle h) { CHandleTable::Instance().Remove(h); }
ZRecordBuffer* ResolveBuffer(ZHandle h) { return CHandleTable::Instance().Get<ZRecordBuffer>(h, kBufferKind); }

bool CVBuffer::Assign(const void* data, std::uint32_t length, std::uint32_t word) {
  Clear();
  if (length == 0) return true;
  m_data.reset(new (std::nothrow) std::uint8_t[length]);
  if (!m_data) return false;
  std::memcpy(m_data.get(), data, length);
  m_length = length;
  m_word = word;
  return true;
}

// ---- CVObject -----------------------------------------------------------------

CVObject::CVObject(std::int32_t kind)
    : m_tag(kVObjectTag), m_kind(kind), m_id(g_nextObjectId.fetch_add(1)), m_prototype(this) {
  m_handle = CHandleTable::Instance().Add(this, HandleKind(kind));
}

CVObject::~CVObject() {
  // The tag and the handle go first, so nothing can find a half-destroyed object.
  m_tag = 0;
  CHandleTable::Instance().RemoveObject(this);
  m_handle = kNullHandle;
}

EngineError CVObject::SetProperty(CVBuffer& buffer, const PropertyRequest* request) {
  if (!request) return zerr::kBadParameter;
  buffer.Clear();
  std::uint32_t size = request->size;
  if (size == 0) return zerr::kSuccess;
  ZRecordBuffer* source = ResolveBuffer(request->data);
  if (!source || !source->data || source->capacity < size) return zerr::kBadParameter;
  return buffer.Assign(source->data, size, request->word) ? zerr::kSuccess : zerr::kNoMemory;
}

EngineError CVObject::GetProperty(const CVBuffer& buffer, PropertyRequest* request) {
  if (!buffer.Data() || buffer.Length() == 0) {
    if (request) request->size = 0;
    return zerr::kSuccess;
  }
  if (!request) return zerr::kBadParameter;
  const std::uint32_t capacity = request->size;
  // Whatever the outcome, the caller learns the length it needs and the word.
  request->size = buffer.Length();
  request->word = buffer.Word();
  if (capacity < buffer.Length()) return zerr::kNoMemory;
  ZRecordBuffer* target = ResolveBuffer(request->data);
  if (!target || !target->data) return zerr::kBadParameter;
  if (target->capacity < buffer.Length()) return zerr::kNoMemory;
  std::memcpy(target->data, buffer.Data(), buffer.Length());
  return zerr::kSuccess;
}

EngineError CVObject::CopyProperties(CVObject* other) {
  if (!IsVObject(other)) return zerr::kBadParameter;
  EngineError result = zerr::kSuccess;
  for (int which = 0; which < 2; ++which) {
    PropertyRequest req{};
    req.object = other->GetHandle();
    result = which == 0 ? other->GetPropertiesA(&req) : other->GetPropertiesB(&req);
    std::unique_ptr<std::uint8_t[]> temp;
    ZRecordBuffer buf;
    ZHandle bufHandle = kNullHandle;
    if (result == zerr::kNoMemory) {
      temp.reset(new (std::nothrow) std::uint8_t[req.size]);
      if (!temp) continue;
      buf = {temp.get(), req.size};
      bufHandle = RegisterBuffer(&buf);
      req.data = bufHandle;
      result = which == 0 ? other->GetPropertiesA(&req) : other->GetPropertiesB(&req);
    }
    if (result == zerr::kSuccess) result = which == 0 ? SetPropertiesA(&req) : SetPropertiesB(&req);
    if (bufHandle != kNullHandle) UnregisterBuffer(bufHandle);
  }
  return result;
}

bool CVObject::IsInFirstStep() const {
  if (!m_parent || m_parent->GetType() != kKindStep) return false;
  return !(g_stepHasPrevious && g_stepHasPrevious(m_parent));
}

// ---- CVContainer ------------------------------------------------------------

CVContainer::CVContainer(std::int32_t kind) : CVObject(kind) {}

CVContainer::~CVContainer() { RemoveAllChildren(); }

CVContainer::Link* CVContainer::FindLink(const CVObject* object) const {
  if (!object) return nullptr;
  for (Link* l = m_first; l; l = l->next)
    if (l->object == object) return l;
  return nullptr;
}

CVObject* CVContainer::GetNextChild(const CVObject* child) {
  if (!child) return GetFirstChild();
  Link* l = FindLink(child);
  if (!l) {
    m_lastError = zerr::kBadParameter;
    return nullptr;
  }
  return l->next ? l->next->object : nullptr;
}

CVObject* CVContainer::GetPrevChild(const CVObject* child) {
  if (!child) return GetLastChild();
  Link* l = FindLink(child);
  if (!l) {
    m_lastError = zerr::kBadParameter;
    return nullptr;
  }
  return l->prev ? l->prev->object : nullptr;
}

std::int32_t CVContainer::GetChildIndex(const CVObject* child) const {
  if (!child) return -1;
  std::int32_t i = 0;
  for (Link* l = m_first; l; l = l->next, ++i)
    if (l->object == child) return i;
  return -1;
}

CVObject* CVContainer::GetChildAt(std::int32_t index) const {
  if (index < 0) return nullptr;
  Link* l = m_first;
  for (std::int32_t i = 0; l && i < index; ++i) l = l->next;
  return l ? l->object : nullptr;
}

EngineError CVContainer::InsertChildAfter(CVObject* object, const CVObject* after) {
  if (!object) return zerr::kBadParameter;
  Link* prev = nullptr;
  if (after) {
    prev = FindLink(after);
    if (!prev) return zerr::kBadParameter;
  }
  Link* link = new (std::nothrow) Link{prev, prev ? prev->next : m_first, object};
  if (!link) return zerr::kNoMemory;
  if (link->next)
    link->next->prev = link;
  else
    m_last = link;
  if (prev)
    prev->next = link;
  else
    m_first = link;
  ++m_count;
  object->SetListLink(this);
  return zerr::kSuccess;
}

EngineError CVContainer::InsertChildBefore(CVObject* object, const CVObject* before) {
  if (!before) return AddChild(object);
  Link* l = FindLink(before);
  if (!l) return zerr::kBadParameter;
  return InsertChildAfter(object, l->prev ? l->prev->object : nullptr);
}

EngineError CVContainer::RemoveChild(CVObject* object) {
  Link* l = FindLink(object);
  if (!l) return zerr::kBadParameter;
  (l->prev ? l->prev->next : m_first) = l->next;
  (l->next ? l->next->prev : m_last) = l->prev;
  delete l;
  --m_count;
  object->SetListLink(nullptr);
  return zerr::kSuccess;
}

EngineError CVContainer::DeleteChild(CVObject* object) {
  EngineError err = RemoveChild(object);
  if (err == zerr::kSuccess) delete object;
  return err;
}

std::uint32_t CVContainer::RemoveAllChildren() {
  while (m_first) RemoveChild(m_first->object);
  return m_count;
}

std::uint32_t CVContainer::DeleteAllChildren() {
  while (m_first) DeleteChild(m_first->object);
  return m_count;
}

// ---- tests of model objects -------------------------------------------------

bool IsVObject(const CVObject* object) {
  // Asked of the handle table, never of the memory: the address may belong to
  // an object that no longer exists.
  return object && CHandleTable::Instance().FindInDomain(object, zkind::kModel) != kNullHandle;
}

CVObject* ResolveVObject(ZHandle handle) {
  return CHandleTable::Instance().GetDomain<CVObject>(handle, zkind::kModel);
}

namespace {
bool KindOf(const CVObject* object, std::int32_t* kind) {
  std::uint32_t k = 0;
  if (!object || CHandleTable::Instance().FindInDomain(object, zkind::kModel, &k) == kNullHandle) return false;
  *kind = static_cast<std::int32_t>(k & 0xFFFF);
  return true;
}
}  // namespace

bool IsDiskObject(const CVObject* object) {
  std::int32_t k;
  return KindOf(object, &k) &&
         (k == kKindHardDisk || k == kKindHardDisk9 || k == kKindHardDisk10 || k == kKindHardDisk12);
}

bool IsPartitionObject(const CVObject* object) {
  std::int32_t k;
  return KindOf(object, &k) && (k == kKindPartition || k == kKindExtended || k == kKindDynamicVolume);
}

bool IsDynamicVolume(const CVObject* object) {
  std::int32_t k;
  return KindOf(object, &k) && k == kKindDynamicVolume;
}

EngineError CheckDiskObject(const CVObject* object) {
  return IsDiskObject(object) ? zerr::kSuccess : 0x10011;  // "Invalid drive specified"
}

void SetStepHasPreviousHook(StepHasPreviousFn fn) { g_stepHasPrevious = fn; }

void EnterUnmountLock() { ++g_unmountLock; }
void LeaveUnmountLock() { --g_unmountLock; }
bool IsUnmountLockActive() { return g_unmountLock.load() > 0; }
