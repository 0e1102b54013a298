// The volume's own information: version, label and dirty flag in $Volume,
// the version guard, and the security streams of $Secure.
#include <cstring>

#include "vavezu/core/NtfsError.h"
#include "vavezu/core/WideStrings.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/volinfo"

namespace {
const std::uint16_t kSecureName[] = {'$', 'S', 'e', 'c', 'u', 'r', 'e'};
const std::uint16_t kSdsName[] = {'$', 'S', 'D', 'S'};
constexpr std::uint32_t kLabelUnits = 128;
// stateFlags: both security indexes opened.
constexpr std::uint32_t kSecureIndexesOpen = 0x20;

EngineError SetDirtyBit(std::uint8_t* value, std::uint32_t length, void*) {
  if (length >= 12) value[10] |= 1;
  return zerr::kSuccess;
}
}  // namespace

EngineError CNtfsVolume::CheckVersionSupported(std::uint16_t maximum) {
  if (ntfsVersion > maximum) return ZNTFS_FAIL(102);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::MarkDirty(bool updateMirror) {
  CMftRecord record(this);
  ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(ntfs::kVolumeRecord)));
  ZNTFS_RETURN_IF_ERROR(record.EditAttributeValue(ntfs::kVolumeInformation, nullptr, 0, SetDirtyBit, nullptr));
  if (updateMirror) ZNTFS_RETURN_IF_ERROR(UpdateMftMirror(nullptr, nullptr));
  return zerr::kSuccess;
}

EngineError CNtfsVolume::SetVersion(std::uint16_t version) {
  ZNTFS_RETURN_IF_ERROR(EnsureRecordScratch());
  CMftRecord record(this);
  ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(ntfs::kVolumeRecord)));
  // The volume's flags (the dirty flag among them) stay as they are.
  std::uint16_t flags = 0;
  if (std::uint8_t* info = FindAttribute(ntfs::kVolumeInformation, nullptr, 0)) {
    NtfsAttrHeader h(info);
    if (!h.IsNonResident() && h.ValueLength() >= 12) flags = ntfs::U16(h.ResidentValue(), 10);
  }
  std::uint16_t wanted = version;
  ZNTFS_RETURN_IF_ERROR(record.SetVolumeNameAndInfo(nullptr, &wanted, flags));
  ntfsVersion = wanted;
  return ZNTFS_PASS(UpdateMftMirror(nullptr, nullptr));
}

EngineError CNtfsVolume::SetVolumeLabel(const std::uint16_t* label, bool updateMirror) {
  if (!label) return ZNTFS_FAIL(51);
  const std::uint32_t units = WStrLen(label);
  if (units > kLabelUnits) return ZNTFS_FAIL(80);
  ZNTFS_RETURN_IF_ERROR(EnsureRecordScratch());
  CMftRecord record(this);
  ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(ntfs::kVolumeRecord)));
  ZNTFS_RETURN_IF_ERROR(record.SetVolumeNameAndInfo(label, nullptr, 0));
  std::memcpy(volumeLabel, label, units * 2);
  volumeLabel[units] = 0;
  if (updateMirror) ZNTFS_RETURN_IF_ERROR(UpdateMftMirror(nullptr, nullptr));
  return zerr::kSuccess;
}

EngineError CNtfsVolume::OpenSecure(bool loadTrees) {
  if (IsNtfs1x()) return zerr::kSuccess;
  // One attempt per volume: a failed one is not tried again.
  if (stateFlags & ntfs::kSecureOpen) return (stateFlags & kSecureIndexesOpen) ? zerr::kSuccess : ZNTFS_FAIL(9);
  stateFlags |= ntfs::kSecureOpen;
  CMftRecord record(this);
  ZNTFS_RETURN_IF_ERROR(record.Read(CUInt64(9u)));
  ZNTFS_RETURN_IF_ERROR(record.CheckFileName(kSecureName, 7));
  // The descriptors' stream must be there: lookups read it.
  if (!sdsAttribute.Load(record, ntfs::kData, kSdsName, 4)) return ZNTFS_FAIL(9);
  ZNTFS_RETURN_IF_ERROR(securityIdIndex.Open(record));
  ZNTFS_RETURN_IF_ERROR(securityHashIndex.Open(record));
  if (loadTrees) {
    ZNTFS_RETURN_IF_ERROR(securityIdIndex.LoadTree());
    ZNTFS_RETURN_IF_ERROR(securityHashIndex.LoadTree());
  }
  stateFlags |= kSecureIndexesOpen;
  return zerr::kSuccess;
}

EngineError CNtfsVolume::FindSecurityDescriptor(std::uint32_t securityId, std::uint8_t** entry) {
  if (!entry) return ZNTFS_FAIL(51);
  *entry = nullptr;
  ZNTFS_RETURN_IF_ERROR(OpenSecure(false));
  if (IsNtfs1x()) return zerr::kSuccess;
  return ZNTFS_PASS(securityIdIndex.FindSecurityId(securityId, entry));
}

#undef ZNTFS_MODULE
