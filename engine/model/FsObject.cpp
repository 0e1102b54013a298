#include "engine/model/FsObject.h"

#include <cstring>

#include "engine/model/FsProbe.h"
#include "engine/model/PartitionBase.h"

CFsObject::CFsObject(CPartitionBase* partition) : CVObject(kKindFsObject), m_partition(partition) {}

void CFsObject::Clear() {
  m_ownerRef = nullptr;
  m_unsupported = nullptr;
  std::memset(&m_record, 0, sizeof m_record);
  std::memset(m_volumeSerial, 0, sizeof m_volumeSerial);
}

EngineError CFsObject::GetRecordCopy(PartitionRecord* out) const {
  if (!out) return zerr::kBadParameter;
  std::memcpy(out, &m_record, sizeof m_record);
  return zerr::kSuccess;
}

EngineError CFsObject::SetRecordCopy(const PartitionRecord* in) {
  if (!in) return zerr::kBadParameter;
  std::memcpy(&m_record, in, sizeof m_record);
  return zerr::kSuccess;
}

void CFsObject::SetOwnerRef(CFsObject* other) {
  if (!other) return;
  m_ownerRef = other;
  m_record.usedSectors = other->m_record.usedSectors;
  m_record.fsSectors = other->m_record.fsSectors;
  std::uint32_t min = other->m_record.minSectorCount;
  const std::uint32_t spc = m_partition ? m_partition->GetSectorsPerCylinder() : 0;
  if (spc && min % spc) min += spc - min % spc;
  m_record.minSectorCount = min;
}

EngineError CFsObject::SetRecord(const PartitionRecord* record, CFsObject* source) {
  if (!record) return zerr::kBadParameter;
  std::memcpy(&m_record, record, sizeof m_record);
  if (source) {
    // A copy between steps rests on the source's probe.
    m_ownerRef = source->m_ownerRef;
    m_unsupported = source->m_unsupported;
    std::memcpy(m_volumeSerial, source->m_volumeSerial, 8);
    if (m_partition) m_partition->SetVolumeSerialCache(m_volumeSerial);
    return zerr::kSuccess;
  }
  if (!m_partition || m_partition->IsFreeSpace()) return zerr::kSuccess;

  EngineError result = zerr::kSuccess;
  if (!m_partition->IsSpecial()) {
    CPartitionBase* p = m_partition;
    const FsSectorReader reader = [p](std::uint64_t sector, std::uint32_t count, void* buffer) {
      return p->ReadOwnSectors(sector, count, buffer);
    };
    std::uint32_t code = RunFsProbe(reader, &m_record);
    // A signature the probes know, on a volume they do not take: the
    // partition is not unformatted, its sectors all hold data.
    const UnsupportedFs* unsupported =
        code != 0 && code != kProbeReadFailed ? RecogniseUnsupportedFs(reader, m_record.sectorCount) : nullptr;
    // A volume the system has mounted bears the marks of its use that the
    // core does not take (an ext3 journal waiting to be replayed): while it
    // is mounted the header names it, and it shows as what it is.
    if (unsupported && unsupported->namedWhileMounted && !m_partition->SystemMountPoint().empty() &&
        ProbeFileSystem(reader, &m_record) == kProbeOk) {
      code = 0;
      unsupported = nullptr;
    }
    result = CoreResultToError(code);
    m_unsupported = unsupported;
    if (code == 0) {
      m_ownerRef = this;
      m_record.flagsB |= kPrFormatted;
      std::uint32_t av = m_record.availability;
      av |= 0x01;
      if (m_record.fsKind <= kFsSwap1) av |= 0x02;
      if (m_record.fsKind <= kFsFat32 || m_record.fsKind == kFsNtfs || m_record.fsKind == kFsExt2) av |= 0x40;
      if (m_record.fsKind <= kFsExt2) av |= 0x04u << 16;
      m_record.availability = av;
      m_record.minSectorCount = m_record.usedSectors;
    } else {
      m_ownerRef = nullptr;
      m_record.flagsB &= static_cast<std::uint8_t>(~kPrFormatted);
      m_record.usedSectors = 0xFFFFFFFF;
    }
  }
  // The driver's volume query (ReiserFS, HFS+ and special partitions) joins
  // here once the driver is linked; until then QueryVolumeInfo answers
  // "not supported" and the probe's answer stands.
  if (result == zerr::kSuccess) {
    m_partition->InvalidateSerialCache();
    m_partition->GetVolumeSerial64(m_volumeSerial);
    m_partition->SetRecordProbed(true);
  }
  return result;
}
