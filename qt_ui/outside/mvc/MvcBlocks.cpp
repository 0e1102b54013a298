// A volume's block device for the file-system driver of the desktop
// programs: the engine opens it read-only (openBlock) and hands it out as a
// handle; the repository gives it back (releaseBlock) when its last user is
// done with it.
#include <cstring>

#include "engine/core/DiskActionRecords.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/EngineActions.h"

namespace {
constexpr std::uint8_t kOpenReadOnly = 0x01;
}  // namespace

unsigned long CMVCRepositoryObject::GetBlock(CRWBlockMPtr* block) {
  if (!block) return mvc::kBadArgument;
  *block = CRWBlockMPtr();
  CQRVManager* manager = m_repository ? m_repository->Manager() : nullptr;
  // Only volumes have a file system to read: disks, free areas and
  // extended partitions have no partition number.
  if (!manager || !m_values.contains(mvc::kPropPartitionNumber)) return mvc::kNotSupported;
  std::uint32_t device = 0;
  if (const unsigned long e = manager->OpenBlock(m_id, &device)) return e;
  auto* holder = new CRWBlockHolder(new CEngineHandleBlock(device), CRWBlockHolder::kRepositoryDevice, m_repository,
                                    0, m_id);
  holder->AddRef();
  *block = CRWBlockMPtr(holder);
  return 0;
}

unsigned long CQRVManager::OpenBlock(const QVariant& id, std::uint32_t* device) {
  *device = 0;
  CMVCRepositoryObject* object = Object(id);
  if (!m_open || !object || !object->Handle()) return mvc::kObjectNotFound;
  OpenBlockRecord r{};
  std::memset(&r, 0, sizeof r);
  r.partition = object->Handle();
  r.flags = kOpenReadOnly;
  if (const unsigned long e = StepAct(kActOpenBlock, &r, sizeof r)) return e;
  // A device this process cannot reach is given back at once.
  if (!r.device.Get()) return mvc::kNotSupported;
  if (!ResolveEngineBlock(r.device.Get())) {
    (void)ReleaseBlock(id);
    return mvc::kNotSupported;
  }
  *device = r.device.Get();
  return 0;
}

unsigned long CQRVManager::ReleaseBlock(const QVariant& id) {
  CMVCRepositoryObject* object = Object(id);
  if (!m_open || !object || !object->Handle()) return mvc::kObjectNotFound;
  LE32 handle;
  handle = object->Handle();
  return StepAct(kActReleaseBlock, &handle, sizeof handle);
}
