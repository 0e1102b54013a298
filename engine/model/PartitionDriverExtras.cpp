// Further partition operations over the driver and the engine's wipes: the
// record from the driver's figures, the status map of the cluster bitmap,
// wipes by method, and the SID change.
#include <algorithm>
#include <cstring>
#include <new>

#include "common/Packed.h"
#include "engine/model/BootConfig.h"
#include "engine/model/DriverGlue.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "engine/model/VolumeDriver.h"
#include "engine/model/WipeServices.h"
#include "fdisk/src/FDisk.h"

namespace {
PartitionWipeServices g_wipe;
}  // namespace

void SetPartitionWipeServices(const PartitionWipeServices* services) {
  g_wipe = services ? *services : PartitionWipeServices{};
}
const PartitionWipeServices& PartitionWipe() { return g_wipe; }

std::uint32_t IDriverVolume::Create(const char*) { return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED; }
std::uint32_t IDriverVolume::Rename(const char*, const char*) { return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED; }
std::uint32_t IDriverVolume::RemoveDir(const char*) { return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED; }
std::uint32_t IDriverVolume::MakeDir(const char*) { return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED; }
std::uint32_t IDriverVolume::SetAttributes(const char*, std::uint32_t) { return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED; }

CDriverMessage::CDriverMessage(const DriverMessageParams& params) {
  if (DriverServices().openMessage) m_handle = DriverServices().openMessage(&params);
}

CDriverMessage::~CDriverMessage() {
  if (m_handle && DriverServices().closeMessage) DriverServices().closeMessage(m_handle);
}

// ---- the status map of the bitmap --------------------------------------------------------

EngineError CPartitionBase::GetBlockStatusMap(BlockStatusMapRequest* request) {
  if (!request || request->cells == 0) return zerr::kBadParameter;
  if (IsFreeSpace() || !IsFormatted()) return merr::kNoFileSystem;
  if (!HaveDriver()) return zerr::kInvalidOpcode;
  const std::uint8_t* bitmap = nullptr;
  std::uint32_t clusters = 0;
  ZRETURN_IF_ERROR(GetFsData(nullptr, &bitmap, &clusters));
  if (clusters == 0) return merr::kNoFileSystem;
  const std::uint64_t needed = (std::uint64_t{request->cells} * 3 + 7) / 8 + kBlockStatusHeadSize;
  if (needed > 0xFFFFFFFFu) return zerr::kBadParameter;
  if (!request->buffer || request->bufferSize < needed) {
    request->bufferSize = static_cast<std::uint32_t>(needed);
    return zerr::kParamMemoryTooSmall;
  }
  std::memset(request->buffer, 0, static_cast<std::size_t>(needed));
  CBlockStatusMap map;
  // The map only reads the bitmap.
  map.AttachSource(clusters, const_cast<std::uint8_t*>(bitmap));
  map.AttachCells(request->cells, request->buffer + kBlockStatusHeadSize);
  if (map.Update(0, clusters) != 0) return zerr::kBadParameter;
  zbits::PutLE32(request->buffer, request->cells);
  zbits::PutLE32(request->buffer + 4, map.ClustersPerCell());
  zbits::PutLE64(request->buffer + 8, clusters);
  zbits::PutLE32(request->buffer + 16, 3);
  return zerr::kSuccess;
}

// ---- wipes by method ------------------------------------------------------------------

namespace {

struct WipeFields {
  std::int32_t method;
  std::uint16_t option;
  bool reset;
};

bool ReadWipeRequest(const void* request, WipeFields* out) {
  if (!request) return false;
  const auto* r = static_cast<const std::uint8_t*>(request);
  out->method = r[kWipeRequestMethodAt];
  out->option = zbits::GetLE16(r + kWipeRequestOptionAt);
  out->reset = zbits::GetLE32(r + kWipeRequestResetAt) != 0;
  // A method number beyond its byte names no method.
  return zbits::GetLE32(r + kWipeRequestMethodAt) <= 0xFF && out->method <= 9 && out->option <= 100;
}

}  // namespace

EngineError CPartitionBase::ExtendedWipe(void* request) {
  if (!PartitionWipe().runMethod) return zerr::kInvalidOpcode;
  WipeFields w{};
  if (!ReadWipeRequest(request, &w)) return zerr::kBadParameter;
  // An extended partition wiped whole keeps its chain of boot records: the
  // engine's own wipe takes each logical partition in turn.
  if (w.reset && IsExtended()) return zerr::kInvalidOpcode;
  // The free space of a volume no engine takes is not known.
  if (!w.reset && GetUnsupportedFs()) return NoFsRefusal(zerr::kSuccess);
  if (!IsRealMode()) return zerr::kSuccess;
  ZRETURN_IF_ERROR(UnmountForWrite(0));
  EngineError e = PartitionWipe().runMethod(this, w.method, w.option, !w.reset);
  if (e == zerr::kSuccess && !w.reset && IsFormatted()) {
    // The file system's own free space (record slack, tails) goes too,
    // where a driver takes the volume.
    const EngineError pass = FsControl32(0, 1, w.option);
    if (pass != zerr::kInvalidOpcode) e = pass;
  }
  const EngineError remount = Remount();
  return e != zerr::kSuccess ? e : remount;
}

EngineError CPartitionBase::ExtendedWipeUnusedSpace(void* request) {
  if (!request) return zerr::kBadParameter;
  if (!PartitionWipe().runMethod) return zerr::kInvalidOpcode;
  WipeFields w{};
  if (!ReadWipeRequest(request, &w)) return zerr::kBadParameter;
  if (IsExtended()) return merr::kNotAPartition;
  if (GetUnsupportedFs()) return NoFsRefusal(zerr::kSuccess);
  if (!IsRealMode()) return zerr::kSuccess;
  ZRETURN_IF_ERROR(UnmountForWrite(0));
  const EngineError e = PartitionWipe().runMethod(this, w.method, w.option, true);
  const EngineError remount = CloseAndRemount(0);
  return e != zerr::kSuccess ? e : remount;
}

EngineError CPartition::ExtendedWipe(void* request) {
  if (!PartitionWipe().runMethod) return zerr::kInvalidOpcode;
  WipeFields w{};
  if (!ReadWipeRequest(request, &w)) return zerr::kBadParameter;
  if (!w.reset) return CPartitionBase::ExtendedWipe(request);
  if (IsExtended() || IsFreeSpace()) return merr::kNotAPartition;
  if (IsLocked()) return merr::kNotAPartition;
  if (IsRealMode()) ZRETURN_IF_ERROR(CPartitionBase::ExtendedWipe(request));
  return ForgetFileSystem();
}

EngineError CPartition::ForgetFileSystem() {
  if (IsExtended() || IsFreeSpace() || IsLocked()) return merr::kNotAPartition;
  // Nothing of the file system is left: the partition shows as unformatted,
  // under the plain FAT id the other tools read as such.
  FreeFsData();
  if (m_fsObject) m_fsObject->Clear();
  m_record.flagsB &= static_cast<std::uint8_t>(~kPrFormatted);
  m_record.fsKind = 0;
  m_record.usedSectors = 0;
  std::memset(m_record.label, 0, sizeof m_record.label);
  InvalidateSerialCache();
  if (!GetDisk() || !GetDisk()->IsGpt()) ZRETURN_IF_ERROR(SetTypeId(0x04));
  return zerr::kSuccess;
}

// ---- SID ---------------------------------------------------------------------------

// The request is the changer's option text, NUL-terminated (null: none).
EngineError CPartitionBase::ChangeSid(void* request) {
  CPc* pc = GetPc();
  if (!pc || pc->GetChildCount() == 0) return merr::kNotAPartition;
  // The changer lies above the model (BootConfig.h); without it nothing is
  // changed.
  if (!BootConfig().changeSid) return zerr::kInvalidOpcode;
  if (!IsRealMode()) return zerr::kSuccess;
  const EngineError result = BootConfig().changeSid(this, static_cast<const char*>(request));
  if (result == zerr::kSuccess || result == zerr::kInvalidOpcode) return result;
  return merr::kSidChangeFailed;
}

EngineError CPartitionBase::AdaptToNewHardware() {
  if (!BootConfig().adaptToNewHardware) return zerr::kInvalidOpcode;
  if (IsFreeSpace() || IsExtended()) return merr::kNotAPartition;
  if (!IsRealMode()) return zerr::kSuccess;
  return BootConfig().adaptToNewHardware(this);
}

// ---- a library item's device --------------------------------------------------------

EngineError CPartitionBase::AttachRWBlock(void* provider) {
  if (!provider) return zerr::kBadParameter;
  // A device already handed out stays until it is given back.
  if (m_rwBlockRefs > 0) return merr::kDeviceInUse;
  auto* item = static_cast<IFDiskItem*>(provider);
  item->AddRef();
  DetachItem();
  m_attachedItem = item;
  const CFDiskItemInfo info(item);
  if (info.GetError() != zerr::kSuccess) {
    DetachItem();
    return info.GetError();
  }
  // An MBR entry's item begins at its byte offset: one that is not this
  // partition's start would serve other sectors.
  const std::uint32_t kind = info.Kind();
  if (kind >= fdkind::kMbrPrimary && kind <= fdkind::kMbrLogical && info.U64(4) / 512 != GetFirstSector())
    DetachItem();
  return zerr::kSuccess;
}

EngineError CPartitionBase::OpenItemBlock(bool readOnly) {
  CRWBlockEx* device = nullptr;
  const FDiskResult r = m_attachedItem->OpenBlockDevice(&device, readOnly ? 1 : 0);
  if (r != fdr::kOk || !device) {
    if (device) device->Release();
    return r == fdr::kNoMemory ? zerr::kNoMemory : zerr::kInternal;
  }
  m_itemBlock = device;
  m_rwBlock = device;
  return zerr::kSuccess;
}

void CPartitionBase::ReleaseItemBlock() {
  if (!m_itemBlock) return;
  m_itemBlock->Release();
  m_itemBlock = nullptr;
}

void CPartitionBase::DetachItem() {
  if (m_itemBlock && m_rwBlock == m_itemBlock) m_rwBlock = nullptr;
  ReleaseItemBlock();
  if (m_attachedItem) m_attachedItem->Release();
  m_attachedItem = nullptr;
}
