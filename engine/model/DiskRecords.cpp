// The disk's records: DiskRecord, the allowed operations, the dump text and
// the disk signature.
#include "engine/model/DiskRecords.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bio/TextLog.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/Pc.h"

EngineError DiskRecordFromDiskInfo(DiskRecord* r, const DiskInfo* info) {
  if (!r || !info) return zerr::kBadParameter;
  std::memset(r, 0, sizeof *r);
  r->sourceDisk = info->handle;
  r->options[1] &= static_cast<std::uint8_t>(~0x04);
  r->options[0] |= 0x01;
  r->biosNumber = static_cast<std::uint8_t>(info->biosNumber);
  r->sectorCount = info->chsTotal;
  r->sectorsPerCylinder = info->sectorsPerCylinder;
  r->cylinders = info->cylinders;
  r->heads = info->heads;
  r->sectorsPerTrack = info->sectorsPerTrack;
  r->marker49 = 255;
  r->bootDrive = static_cast<std::uint8_t>(info->bootDrive);
  std::memcpy(&r->info, &info->info, sizeof r->info);
  return zerr::kSuccess;
}

EngineError CHardDisk::GetDiskRecord(DiskRecord* r) {
  if (!r) return zerr::kBadParameter;
  std::memset(r, 0, sizeof *r);
  r->sourceDisk = GetHandle();
  r->options[0] |= 0x01;
  r->biosNumber = static_cast<std::uint8_t>(GetBiosNumber());
  r->sectorCount = GetSectorCount();
  r->sectorsPerCylinder = GetSectorsPerCylinder();
  r->cylinders = GetCylinders();
  r->heads = GetHeads();
  r->sectorsPerTrack = GetSectorsPerTrack();
  r->marker49 = 255;
  r->bootDrive = static_cast<std::uint8_t>(GetBootDriveNumber());
  if (IsGpt() && m_retainedMbr) r->options[3] |= 0x02;
  GetInfo(&r->info);
  return zerr::kSuccess;
}

EngineError CHardDisk::GetAllowedOperations(std::uint8_t out[8]) {
  if (!out) return zerr::kBadParameter;
  std::memset(out, 0, 8);
  out[4] |= 0x01;
  out[5] |= 0x18;
  if (IsRemovable() && IsWholeDiskVolume()) return zerr::kSuccess;
  if (!IsDynamic()) {
    out[1] |= 0xE0;
    out[0] |= 0x10;
    if (!IsGpt()) {
      out[6] |= 0x01;
      out[1] |= 0x04;
      CPc* pc = m_owner && IsVObject(m_owner) ? m_owner : nullptr;
      if (pc && pc->GetChildCount() > 1) out[1] |= 0x05;
      if (GetNextPartition(nullptr, true, true)) {
        out[6] |= 0x32;
        out[3] |= 0x80;
      }
    }
  } else {
    out[6] |= 0x01;
    out[0] |= 0x10;
    if (m_rebuildAllowed) out[6] |= 0x04;
  }
  return zerr::kSuccess;
}

// ---- dump ---------------------------------------------------------------------------

std::string CHardDisk::DumpText() {
  std::string out;
  char line[512];
  auto text = [](const char* s, std::size_t n) { return std::string(s, strnlen(s, n)); };
  const char* kind = IsDynamic() ? "(Dynamic)" : IsGpt() ? "(GPT)    " : "(Basic)  ";
  const std::uint32_t chs = GetSectorCount(), full = m_diskInfo.fullTotal;
  std::snprintf(line, sizeof line,
                "Disk %d %s  Size: %d Mb  Model: %s  Serial: %s\n\nCHSSectors:  0x%08X(%d)\nFullSectors: 0x%08X(%d)\n",
                static_cast<int>(m_diskIndex), kind, static_cast<int>(chs / 2048),
                text(m_diskInfo.model, sizeof m_diskInfo.model).c_str(),
                text(m_diskInfo.serial, sizeof m_diskInfo.serial).c_str(), chs, static_cast<int>(chs), full,
                static_cast<int>(full));
  out += line;
  const std::uint32_t c = GetCylinders(), h = GetHeads(), s = GetSectorsPerTrack();
  std::snprintf(line, sizeof line, "C: 0x%08X(%d)\nH: 0x%08X(%d)\nS: 0x%08X(%d)\n", c, static_cast<int>(c), h,
                static_cast<int>(h), s, static_cast<int>(s));
  out += line;
  if (!GetFirstChild()) return out;
  out += "  PARTITION  L SLOT TYPE FSTYPE    START      END     SIZE  FS_SIZE     USED CLST START_C___H___S    END_C___H___S LABEL\n";
  auto row = [&](CPartitionBase* p, const char* fmt, const char* name) {
    PartitionRecord r{};
    p->GetPartitionRecord(&r);
    const PartitionEntry& e = p->Entry();
    const std::int32_t letter = p->GetDriveNumber();
    char label[12] = {};
    std::memcpy(label, r.label, 11);
    static const char* kNames[] = {"FAT16   ", "FAT12   ", "FAT32   ", "HPFS    ", "NTFS    ", "EXT2    ",
                                   "SWAP    ", "SWAP    ", "EXT3    ", "REISERFS"};
    const char* fs = p->IsFreeSpace() || !p->IsFormatted() ? "        "
                     : r.fsKind < 10                         ? kNames[r.fsKind]
                                                             : "OTHER   ";
    std::snprintf(line, sizeof line, fmt, name, letter >= 1 && letter <= 26 ? 'A' + letter - 1 : ' ',
                  static_cast<int>(EntrySlot(e)), e.typeId, fs, p->GetFirstSector(), p->GetLastSector(),
                  p->GetSectorCount(), static_cast<std::uint32_t>(r.fsSectors), static_cast<std::uint32_t>(r.usedSectors),
                  r.sectorsPerCluster, static_cast<std::uint32_t>(e.startCylinder), e.startHead, e.startSector,
                  static_cast<std::uint32_t>(e.endCylinder), e.endHead, e.endSector, label);
    out += line;
    out += "\n";
  };
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    const char* name = p->IsFreeSpace() ? "Free    " : p->GetType() == kKindExtended ? "Extended" : "Primary ";
    row(p, "  %s   %c   %2d  %2X  %s %8X %8X %8X %8X %8X  %2X %8X %3X %3X %8X %3X %3X %s", name);
    if (p->GetType() == kKindExtended)
      for (CVObject* l = static_cast<CVContainer*>(p)->GetFirstChild(); l; l = static_cast<CVContainer*>(p)->GetNextChild(l)) {
        auto* q = static_cast<CPartitionBase*>(l);
        row(q, "    %s  %c   %2d  %2X  %s %8X %8X %8X %8X %8X  %2X %8X %3X %3X %8X %3X %3X %s",
            q->IsFreeSpace() ? "Free    " : "Logical");
      }
  }
  return out;
}

EngineError CHardDisk::Dump(CTextLog* log) {
  if (!log) return zerr::kSuccess;
  return log->Write(DumpText().c_str());
}

// ---- signatures --------------------------------------------------------------------

bool CHardDisk::IsSignatureUsed(std::uint32_t signature) {
  CPc* pc = m_owner && IsVObject(m_owner) ? m_owner : nullptr;
  if (!pc) return false;
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o))
    if (static_cast<CHardDisk*>(o)->ReadDiskSignature() == signature) return true;
  return false;
}

std::uint32_t CHardDisk::GenerateDiskSignature() {
  CPc* pc = m_owner && IsVObject(m_owner) ? m_owner : nullptr;
  if (!pc) return 0xBBAABBAA;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const std::uint32_t tries = pc->GetChildCount() * 5000;
  for (std::uint32_t i = 0; i < tries; ++i) {
    const std::uint32_t candidate = static_cast<std::uint32_t>(std::rand()) * 0x20001u;
    if (candidate && !IsSignatureUsed(candidate)) return candidate;
  }
  return 0xBBAABBAA;
}

EngineError CHardDisk::WriteDiskSignature(std::uint32_t signature) {
  if (!signature) signature = GenerateDiskSignature();
  std::uint8_t sector[512];
  ZRETURN_IF_ERROR(ReadSectorsNow(0, 1, sector));
  zbits::PutLE32(sector + 440, signature);
  return WriteSectors(0, 1, sector);
}

EngineError CHardDisk::EnsureDiskSignature() {
  return ReadDiskSignature() == 0 ? WriteDiskSignature(0) : zerr::kSuccess;
}
