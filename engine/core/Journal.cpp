#include "engine/core/Journal.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "bio/TextLog.h"
#include "common/Packed.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "vossel/vossel.h"

namespace {

CTextLog* g_journal = nullptr;
bool g_enabled = true;

// A request record as the journal reads it: every field read is bounds
// checked, so a record too short for a field ends its block.
class CJournalRecordView {
 public:
  CJournalRecordView(const std::uint8_t* data, std::uint32_t length) : m_data(data), m_length(length) {}
  bool Has(std::uint32_t at, std::uint32_t width) const { return at <= m_length && m_length - at >= width; }
  std::uint8_t U8(std::uint32_t at) const { return Has(at, 1) ? m_data[at] : 0; }
  std::uint16_t U16(std::uint32_t at) const { return Has(at, 2) ? zbits::GetLE16(m_data + at) : 0; }
  std::uint32_t U32(std::uint32_t at) const { return Has(at, 4) ? zbits::GetLE32(m_data + at) : 0; }
  std::uint64_t U64(std::uint32_t at) const { return Has(at, 8) ? zbits::GetLE64(m_data + at) : 0; }
  std::uint32_t Bit(std::uint32_t at, int bit) const { return (U8(at) >> bit) & 1u; }
  bool Id(std::uint32_t at, ObjectInfo* id) const {
    if (!Has(at, sizeof *id)) return false;
    std::memcpy(id, m_data + at, sizeof *id);
    return true;
  }
  // A text field that ends at its NUL or at the end of the record.
  std::string Text(std::uint32_t at, std::uint32_t max = 0xFFFFFFFF) const {
    if (at >= m_length) return {};
    std::uint32_t n = 0;
    const std::uint32_t limit = std::min(m_length - at, max);
    while (n < limit && m_data[at + n]) ++n;
    return std::string(reinterpret_cast<const char*>(m_data + at), n);
  }
  std::uint32_t Length() const { return m_length; }

 private:
  const std::uint8_t* m_data;
  std::uint32_t m_length;
};

class CJournalWriter {
 public:
  CJournalWriter(CTextLog* log, CStep* step, const CJournalRecordView& rec) : m_log(log), m_step(step), m_rec(rec) {}

  EngineError Block(std::int32_t action, bool isVirtual);

 private:
  void Plain(const char* text) { m_log->WriteLine(text); }
  void Number(const char* key, std::uint32_t v) { m_log->WriteKeyU(key, v); }
  void Flag(const char* key, std::uint32_t v) { m_log->WriteKeyBool(key, v != 0); }
  void Text(const char* key, const std::string& v) { m_log->WriteKeyS(key, v.c_str()); }
  void Blank() { m_log->WriteLine(nullptr); }

  CVObject* FromId(std::uint32_t idAt) {
    ObjectInfo id;
    if (!m_step || !m_rec.Id(idAt, &id)) return nullptr;
    return m_step->GetObjectHandle(&id);
  }
  // A partition handle counts only when it names a partition object.
  CVObject* Partition(std::uint32_t handleAt, std::uint32_t idAt) {
    CVObject* o = ResolveVObject(m_rec.U32(handleAt));
    if (!IsPartitionObject(o)) o = FromId(idAt);
    return o;
  }
  // A plain handle counts whenever it names a model object.
  CVObject* Object(std::uint32_t handleAt, std::uint32_t idAt) {
    CVObject* o = m_rec.U32(handleAt) ? ResolveVObject(m_rec.U32(handleAt)) : nullptr;
    return o ? o : FromId(idAt);
  }

  void PartitionLines(CVObject* o, bool mountPoint = true) {
    auto* p = static_cast<CPartitionBase*>(o);
    Number("DiskNumber", p->GetDiskIndex());
    Number("PartitionNumber", p->GetPartitionNumber());
    Flag("Primary", p->IsPrimary());
    if (mountPoint) m_log->WriteMountPoint(p);
  }
  void DiskLine(CVObject* o) { Number("DiskNumber", static_cast<CHardDisk*>(o)->GetIndex()); }

  EngineError Describe(CVObject* o) {
    switch (o->GetType()) {
      case 13: case 15: case 16: case 17:
        if (!IsPartitionObject(o)) return zerr::kInvalidPartitionData;
        PartitionLines(o);
        return zerr::kSuccess;
      case 21:
        if (!IsDynamicVolume(o)) return zerr::kInvalidPartitionData;
        // Dynamic volumes carry no name in this model.
        Text("VolumeName", "");
        m_log->WriteMountPoint(static_cast<CPartitionBase*>(o));
        return zerr::kSuccess;
      case 8: case 9:
        if (!IsDiskObject(o)) return zerr::kInvalidDrive;
        DiskLine(o);
        return zerr::kSuccess;
      default:
        return zerr::kSuccess;
    }
  }

  std::string DriverAddress(CVObject* o) {
    auto* p = static_cast<CPartitionBase*>(o);
    char text[64] = {};
    const int n = p->GetDisk() ? std::snprintf(text, sizeof text, "Hdd%u", p->GetDiskIndex()) : 0;
    std::snprintf(text + n, sizeof text - n, "%s%u", p->IsExtended() ? "Extended" : p->IsPrimary() ? "Primary" : "Logical",
                  static_cast<unsigned>(p->GetPartitionNumber()));
    return text;
  }

  EngineError PartitionRecordBlock(std::int32_t action, bool isVirtual);
  EngineError BackupBlock();
  EngineError RestoreBlock();
  EngineError DefragmentBlock();

  CTextLog* m_log;
  CStep* m_step;
  CJournalRecordView m_rec;
};

EngineError CJournalWriter::PartitionRecordBlock(std::int32_t action, bool isVirtual) {
  if (action == 81 && !isVirtual) return zerr::kSuccess;  // the partition no longer exists
  // The long form of 121 is read as the 457-byte record it starts with.
  if (m_rec.Length() <= 456) return zerr::kBadParameter;
  CVObject* source = Partition(453, 141);
  if (!source) return zerr::kBadParameter;
  if (!IsPartitionObject(source)) return zerr::kInvalidPartitionData;
  CVObject* target = (action == 80 || action == 88 || action == 121) ? FromId(297) : nullptr;
  Plain("SOURCE");
  PartitionLines(source);
  Blank();
  if (IsPartitionObject(target)) {
    Plain("TARGET");
    PartitionLines(target);
    Blank();
  }
  auto* p = static_cast<CPartitionBase*>(source);
  Plain("PARAMETERS");
  Number("Extended", p->IsExtended());
  Number("Bootable", p->IsActive());
  Number("Hidden", p->IsHidden());
  Number("Move", m_rec.Bit(3, 7));
  Number("Autoresize", m_rec.Bit(4, 1));
  Number("SurfaceTest", m_rec.Bit(2, 5));
  Number("Verify", m_rec.Bit(2, 6));
  Number("PartSectorBySectorCopy", m_rec.Bit(5, 1));
  Number("Begin", m_rec.Bit(4, 0));
  Number("Size", m_rec.U32(20));
  Number("FSType", m_rec.U8(53));
  Number("FATCount", m_rec.U8(41));
  Number("ReservedSectors", m_rec.U16(34));
  Number("RootEnries", m_rec.U32(36));
  Number("ClusterSize", m_rec.U8(40));
  Number("NewStart", m_rec.U32(116));
  Text("VolumeLabel", m_rec.Text(42, 11));
  return zerr::kSuccess;
}

EngineError CJournalWriter::BackupBlock() {
  if (m_rec.Length() <= 1210) return zerr::kBadParameter;
  CVObject* source = Object(4, 726);
  if (!source) return zerr::kBadParameter;
  Plain("SOURCE");
  Describe(source);
  const std::uint32_t flags = m_rec.U32(16);
  if (m_rec.U32(12) != 0 || (flags & 0x10000)) {
    // Archive objects are not part of this engine: the name comes from the
    // text the record points at, and only from inside the record.
    const std::uint32_t at = m_rec.U32(1202);
    Text("BaseArchive:", m_rec.Text(at));
  }
  Blank();
  Plain("TARGET");
  Text("Archive", m_rec.Text(1210));
  if (flags & 0x200) Number("CD Burner:", m_rec.U32(176));
  CVObject* target = Object(8, 882);
  if (IsPartitionObject(target)) Text("ZYNKPartition", DriverAddress(target));
  Blank();
  Plain("PARAMETERS");
  Flag("One2One", flags & 0x40);
  if (flags & 0x200) {
    const std::uint32_t speed = m_rec.U32(180);
    Text("BurnSpeed", speed == 1 ? "Normal" : speed == 2 ? "Save" : speed == 0 ? "Fast" : "Default");
  }
  Flag("BackupMBR", flags & 0x800);
  Flag("Backup1Track", flags & 0x1000);
  Flag("SetNamesAutomatically", flags & 0x400);
  Number("CompressionLevel", m_rec.U32(24));
  Number("SplitSize", m_rec.U32(28));
  Flag("Encrypted", m_rec.U8(32));  // only whether: the password never reaches the journal
  Flag("Incremental", flags & 0x10000);
  Flag("BackupTempFiles", !(flags & 0x200000));
  Flag("SignArchive", !(flags & 0x100000));
  Flag("BurnEntireDisc", m_rec.Bit(20, 0));
  Text("Label", m_rec.Text(48, 128));
  return zerr::kSuccess;
}

EngineError CJournalWriter::RestoreBlock() {
  if (m_rec.Length() <= 204) return zerr::kBadParameter;
  // The archive lines need the archive objects, which this engine does not
  // hold; the target and the parameters follow.
  CVObject* target = Object(4, 32);
  if (!target) return zerr::kBadParameter;
  Blank();
  Plain("TARGET");
  EngineError e = zerr::kSuccess;
  switch (target->GetType()) {
    case 13: case 15: case 16: case 17: case 21:
      if (!IsPartitionObject(target)) e = zerr::kInvalidPartitionData;
      else PartitionLines(target);
      break;
    case 8: case 9:
      if (!IsDiskObject(target)) e = zerr::kInvalidDrive;
      else DiskLine(target);
      break;
    default:
      break;
  }
  if (e != zerr::kSuccess) return e;
  Blank();
  Plain("PARAMETERS");
  Number("Restore asis", m_rec.Bit(20, 5));
  Number("Enable files restore", m_rec.Bit(20, 2));
  Number("NewStart", m_rec.U32(24));
  Number("NewSize", m_rec.U32(28));
  return zerr::kSuccess;
}

EngineError CJournalWriter::DefragmentBlock() {
  if (m_rec.Length() != 168) return zerr::kInvalidOpcode;
  CVObject* p = Object(156, 0);
  if (!IsPartitionObject(p)) return zerr::kBadParameter;
  Plain("TARGET");
  PartitionLines(p);
  Blank();
  Plain("PARAMETERS");
  const std::uint32_t o = m_rec.U32(160);
  if (o & 0x400) {
    Flag("Defragment $MFT", 1);
    return zerr::kSuccess;
  }
  Flag("Only analyze", o & 0x1000);
  Flag("Use old NTFS defragmentation", o & 0x800);
  Flag("Skip content of pagefile and hyberfil", o & 0x200);
  Text("Put directories", (o & 0x40) ? "first" : (o & 0x100) ? "last" : "asis");
  Text("Sort by modification time", (o & 0x1) ? "first" : (o & 0x4) ? "last" : "asis");
  Text("Sort by size", (o & 0x8) ? "first" : (o & 0x20) ? "last" : "asis");
  return zerr::kSuccess;
}

EngineError CJournalWriter::Block(std::int32_t action, bool isVirtual) {
  const std::uint32_t len = m_rec.Length();
  switch (action) {
    case 265: {
      if (len <= 168) return zerr::kBadParameter;
      CVObject* p = Partition(4, 12);
      if (!IsPartitionObject(p)) return zerr::kBadParameter;
      Plain("SOURCE");
      PartitionLines(p);
      Blank();
      Plain("PARAMETERS");
      Text("VolumeLabel", m_rec.Text(168));
      return zerr::kSuccess;
    }
    case 114: {
      if (len <= 167) return zerr::kBadParameter;
      CVObject* p = Partition(164, 8);
      if (!IsPartitionObject(p)) return zerr::kBadParameter;
      Plain("SOURCE");
      PartitionLines(p);
      Blank();
      Plain("PARAMETERS");
      Number("StartSector", m_rec.U32(0));
      Number("EndSector", m_rec.U32(4));
      return zerr::kSuccess;
    }
    case 103: {
      if (len <= 175) return zerr::kBadParameter;
      CVObject* p = Partition(165, 9);
      if (!IsPartitionObject(p)) return zerr::kBadParameter;
      Plain("SOURCE");
      PartitionLines(p);
      Blank();
      Plain("PARAMETERS");
      const bool mount = m_rec.U8(174) == 0;
      const char* what = getMessage(mount ? 187 : 261);
      Text("Action", what ? what : "");
      if (mount) {
        Number("Flags", m_rec.U32(4));
        const char* fs = getFTypeName(m_rec.U8(173));
        Text("Mount as", fs ? fs : "");
      }
      return zerr::kSuccess;
    }
    case 80: case 81: case 82: case 84: case 85: case 87: case 88: case 121: case 105: case 107: case 108:
    case 111: case 112:
      return PartitionRecordBlock(action, isVirtual);
    case 274: return BackupBlock();
    case 272: return RestoreBlock();
    case 269: {
      if (len <= 163) return zerr::kBadParameter;
      CVObject* o = Object(0, 4);
      if (!o) return zerr::kBadParameter;
      Plain("SOURCE");
      ZRETURN_IF_ERROR(Describe(o));
      if (m_rec.Bit(163, 2)) Plain("ClearFreeSpace");
      return zerr::kSuccess;
    }
    case 113: case 117: case 119: case 523: case 549: case 525: {
      if (len <= 1311) return zerr::kInvalidOpcode;
      CVObject* p = Partition(4, 12);
      if (!IsPartitionObject(p)) return zerr::kBadParameter;
      Plain("SOURCE");
      PartitionLines(p);
      if (action == 113) {
        Blank();
        Plain("PARAMETERS");
        char serial[16];
        std::snprintf(serial, sizeof serial, "%X%X%X%X", m_rec.U8(1012), m_rec.U8(1011), m_rec.U8(1010),
                      m_rec.U8(1009));
        Text("SerialNumber", serial);
      } else if (action == 525) {
        PartitionInfo info;
        std::memset(&info, 0, sizeof info);
        static_cast<CPartitionBase*>(p)->GetPartitionInfo(&info);
        std::uint8_t raw[sizeof info];
        std::memcpy(raw, &info, sizeof info);
        Blank();
        Plain("PARAMETERS");
        Number("OldNTFSVersion", zbits::GetLE16(raw + 979));
        Number("NewNTFSVersion", m_rec.U16(979));
      }
      return zerr::kSuccess;
    }
    case 118: {
      if (len <= 3) return zerr::kInvalidOpcode;
      CVObject* o = Object(4, 8);
      if (!IsVObject(o)) return zerr::kBadParameter;
      ObjectInfo info;
      std::memset(&info, 0, sizeof info);
      o->GetInfo(&info);
      Plain("SOURCE");
      Number("DiskNumber", info.diskIndex);
      if (info.kind != 8) {
        Number("PartitionNumber", info.partitionNumber);
        Number("Primary", info.flags & 1u);
      }
      return zerr::kSuccess;
    }
    case 33: {
      CVObject* source = Object(369, 53);
      CVObject* target = Object(365, 209);
      if (!IsDiskObject(source) || !IsDiskObject(target)) return zerr::kInvalidDrive;
      Plain("SOURCE");
      DiskLine(source);
      Blank();
      Plain("TARGET");
      DiskLine(target);
      Blank();
      Plain("PARAMETERS");
      Number("Autoresize", m_rec.Bit(2, 7));
      Number("SurfaceTest", m_rec.Bit(2, 3));
      Number("Verify", m_rec.Bit(2, 4));
      Number("PartSectorBySectorCopy", m_rec.Bit(3, 7));
      Number("HDDSectorBySectorCopy", m_rec.Bit(4, 6));
      Number("DeleteFreeSpace", m_rec.Bit(3, 1));
      Number("NewSize", m_rec.U32(8));
      return zerr::kSuccess;
    }
    case 513: {
      if (len <= 180) return zerr::kInvalidOpcode;
      CVObject* p = Partition(20, 24);
      if (!IsPartitionObject(p)) return zerr::kBadParameter;
      Plain("SOURCE");
      PartitionLines(p);
      Blank();
      Plain("PARAMETERS");
      Number("NewStart", static_cast<std::uint32_t>(m_rec.U64(4)));
      Number("NewSize", static_cast<std::uint32_t>(m_rec.U64(12)));
      Number("Verify", m_rec.Bit(0, 0));
      Number("MoveLeft", m_rec.Bit(0, 4));
      Number("MoveRight", m_rec.Bit(0, 3));
      Number("Autoresize", m_rec.Bit(0, 5));
      return zerr::kSuccess;
    }
    case 299: {
      if (len <= 324) return zerr::kBadParameter;
      CVObject* parent = Object(4, 12);
      CVObject* child = Object(8, 168);
      if (!IsPartitionObject(parent) || !IsPartitionObject(child)) return zerr::kBadParameter;
      Plain("PARENT");
      PartitionLines(parent);
      Blank();
      Plain("CHILD");
      PartitionLines(child);
      Blank();
      Text("DIRECTORY", m_rec.Text(324));
      return zerr::kSuccess;
    }
    case 303: {
      if (len <= 167) return zerr::kInvalidOpcode;
      CVObject* d = Object(0, 12);
      if (!IsDiskObject(d)) return zerr::kInvalidDrive;
      Plain("SOURCE");
      DiskLine(d);
      Blank();
      Plain("PARAMETERS");
      Number("PrimaryNumber", m_rec.U8(4));
      return zerr::kSuccess;
    }
    case 546: {
      if (len <= 173) return zerr::kInvalidOpcode;
      CVObject* o = Object(0, 4);
      if (!o) return zerr::kBadParameter;
      Plain("SOURCE");
      ZRETURN_IF_ERROR(Describe(o));
      Blank();
      Number("WipeMethodNumber", m_rec.U32(160));
      Number("Verify", m_rec.U16(164));
      Flag("WipeAllSectors", m_rec.U32(166));
      return zerr::kSuccess;
    }
    case 537: {
      if (len != 164) return zerr::kInvalidOpcode;
      CVObject* p = Partition(156, 0);
      if (!IsPartitionObject(p)) return zerr::kBadParameter;
      Plain("SOURCE");
      PartitionLines(p);
      Blank();
      Plain("PARAMETERS");
      Number("Move records to head", m_rec.Bit(160, 0));
      Number("Truncate MFT", m_rec.Bit(160, 1));
      return zerr::kSuccess;
    }
    case 515: {
      if (len != 1421) return zerr::kInvalidOpcode;
      CVObject* t = Object(16, 24);
      if (!t) return zerr::kBadParameter;
      EngineError e = zerr::kSuccess;
      const std::int32_t kind = t->GetType();
      if (kind == 13 || kind == 15 || kind == 16 || kind == 17) {
        if (IsPartitionObject(t)) {
          Plain("TARGET");
          PartitionLines(t, false);
          Blank();
        } else {
          e = zerr::kInvalidPartitionData;
        }
      } else {
        e = zerr::kBadParameter;
      }
      Plain("PARAMETERS");
      Number("Start", static_cast<std::uint32_t>(m_rec.U64(0)));
      Number("Size", static_cast<std::uint32_t>(m_rec.U64(8)));
      static const char* const kBits[] = {"Create extended",        "Create primary",
                                          "Create logical",         "Create backup vorlane",
                                          "Create bootable backup vorlane", "Auto resize extended",
                                          "Create as is"};
      for (int bit = 0; bit < 7; ++bit) Flag(kBits[bit], m_rec.Bit(180, bit));
      if (m_rec.Bit(180, 4)) Flag("Use alternate boot manager options", m_rec.U32(1314));
      return e;
    }
    case 516: {
      if (len != 1707) return zerr::kInvalidOpcode;
      CVObject* p = Partition(0, 4);
      if (!IsPartitionObject(p)) return zerr::kBadParameter;
      Plain("SOURCE");
      PartitionLines(p);
      Blank();
      Plain("PARAMETERS");
      Number("Verify", m_rec.Bit(160, 0));
      if (m_rec.Bit(160, 0)) Number("Sourface test level", m_rec.U8(164));
      const char* fs = getFTypeName(m_rec.U8(165));
      Text("Format as", fs ? fs : "");
      Text("VolumeLabel", m_rec.Text(214));
      Number("ClusterSize", m_rec.U32(166));
      Number("BootSize", m_rec.U32(178));
      Number("RootSize", m_rec.U32(190));
      return zerr::kSuccess;
    }
    case 519: return DefragmentBlock();
    case 327: {
      if (len != 164) return zerr::kInvalidOpcode;
      CVObject* p = Object(0, 4);
      if (!IsPartitionObject(p)) return zerr::kBadParameter;
      Plain("TARGET");
      PartitionLines(p);
      Blank();
      Plain("PARAMETERS");
      // Signed one-bit fields: a set bit reads as -1.
      Number("fix errors", m_rec.Bit(160, 0) ? 0xFFFFFFFFu : 0);
      Number("check for bad", m_rec.Bit(160, 1) ? 0xFFFFFFFFu : 0);
      return zerr::kSuccess;
    }
    case 52: case 332: {
      if (len != (action == 52 ? 672u : 160u)) return zerr::kInvalidOpcode;
      CVObject* d = Object(0, 4);
      if (!IsDiskObject(d)) return zerr::kBadParameter;
      DiskLine(d);
      return zerr::kSuccess;
    }
    default:
      return zerr::kSuccess;  // the header is the whole record
  }
}

}  // namespace

EngineError OpenJournal(std::uint32_t startFlags) {
  if (!g_journal) {
    g_journal = new (std::nothrow) CTextLog("stubact.log", 0);
    if (!g_journal) return zerr::kNoMemory;
  }
  g_journal->WriteStartHeader(startFlags);
  return zerr::kSuccess;
}

void CloseJournal(CStep* root) {
  if (!g_journal) return;
  g_journal->WriteCloseHeader();
  g_journal->Flush(root);
  delete g_journal;
  g_journal = nullptr;
}

CTextLog* Journal() { return g_journal; }

void SetJournalEnabled(bool on) { g_enabled = on; }

EngineError WriteJournalEntry(CStep* step, std::int32_t action, const void* record, std::uint32_t length,
                              bool isVirtual, EngineError result) {
  if (!g_enabled || !IsQueuedCode(action)) return zerr::kSuccess;
  if (!record) return zerr::kBadParameter;
  if (!g_journal) return zerr::kSuccess;
  CTextLog* log = g_journal;
  log->WriteTimeSeparator();
  log->SetPrefix(isVirtual ? ">> " : nullptr);
  log->WriteLine("[Operation]");
  const char* name = OperationName(action);
  if (!name) name = getActCodeComment(action);
  log->WriteLine(name ? name : "");
  log->WriteKeyU("Code", static_cast<std::uint32_t>(action));
  log->WriteKeyU("Virtual", isVirtual ? 1 : 0);
  log->WriteKeyU("Error", result);
  if (result != 0) {
    const char* text = getErrorDescription(DescriptionNumber(result));
    log->WriteLine(text ? text : "");
  }
  log->WriteLine(nullptr);
  CJournalWriter writer(log, step, CJournalRecordView(static_cast<const std::uint8_t*>(record), length));
  const EngineError e = writer.Block(action, isVirtual);
  log->SetPrefix(nullptr);
  return e;
}

void JournalAction(CStep* step, std::int32_t action, const void* record, std::uint32_t length, bool isVirtual,
                   EngineError result) {
  (void)WriteJournalEntry(step, action, record, length, isVirtual, result);
}
