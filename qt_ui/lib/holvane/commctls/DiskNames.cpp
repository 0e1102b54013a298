// Disk, partition and file-system names.
#include "qt_ui/lib/holvane/commctls/DiskNames.h"

#include <QObject>
#include <cstring>

namespace {

struct Kind {
  const char* key;
  const char* name;
  unsigned rgb;
};
const Kind kKinds[kFSKindCount] = {
    {"UNKNOWN", "Unknown", 0xF08C4B},       {"INVALID", "Invalid", 0xFF0000},     {"EXTENDED", "", 0x00FFFF},
    {"FREE", "", 0x008080},                 {"NOTFORMATTED", "Not formatted", 0x800000}, {"FAT16", "FAT16", 0x008000},
    {"FAT32", "FAT32", 0x00FF00},           {"NTFS", "NTFS", 0x0000FF},           {"EXT2FS", "Linux Ext2", 0xFFFF00},
    {"EXT3FS", "Linux Ext3", 0xFFFF80},     {"REISER", "ReiserFS", 0xC8C800},     {"LSWAP", "Linux Swap", 0x808000},
    {"LSWAP2", "Linux Swap2", 0x808000},    {"HPFS", "HPFS", 0x000080},           {"BACKUPVORLANE", "", 0x91C35F},
    {"HFS", "Apple HFS", 0x8000FF},         {"OEM", "Service OEM", 0xF08C4B},
};

struct IdName {
  int id;
  const char* name;
};
const IdName kFirstIds[] = {{0x07, "0x07 NTFS"}, {0x0B, "0x0B FAT32"}, {0x0C, "0x0C FAT32 LBA"}, {0x01, "0x01 FAT12"},
                            {0x04, "0x04 FAT16, less than 32 MB."}, {0x06, "0x06 FAT16, greater than 32 MB."},
                            {0x0E, "0x0E FAT16 LBA"}, {0, nullptr}};
const IdName kAllIds[] = {
    {0x01, "0x01 FAT12"},
    {0x02, "0x02 XENIX root"},
    {0x03, "0x03 XENIX usr"},
    {0x04, "0x04 FAT16, less than 32 MB."},
    {0x05, "0x05 Extended"},
    {0x06, "0x06 FAT16, greater than 32 MB."},
    {0x07, "0x07 NTFS"},
    {0x08, "0x08 AIX boot partition"},
    {0x09, "0x09 AIX data partition"},
    {0x0A, "0x0A OS/2 Boot Manager"},
    {0x0B, "0x0B FAT32"},
    {0x0C, "0x0C FAT32 LBA"},
    {0x0E, "0x0E FAT16 LBA"},
    {0x0F, "0x0F Extended LBA"},
    {0x10, "0x10 OPUS"},
    {0x11, "0x11 Hidden FAT12"},
    {0x12, "0x12 Compaq"},
    {0x13, "0x13 BTRON"},
    {0x14, "0x14 Hidden FAT16, less than 32 MB."},
    {0x16, "0x16 Hidden FAT16, greater than 32 MB."},
    {0x17, "0x17 Hidden NTFS"},
    {0x18, "0x18 AST SmartSleep"},
    {0x1B, "0x1B Hidden FAT32"},
    {0x1C, "0x1C Hidden FAT32 LBA"},
    {0x1E, "0x1E Hidden FAT16 LBA"},
    {0x24, "0x24 NEC DOS 3.x"},
    {0x2A, "0x2A AtheOS File System (AFS)"},
    {0x2B, "0x2B SyllableSecure (SylStor)"},
    {0x32, "0x32 NOS"},
    {0x35, "0x35 JFS on OS/2 or eCS"},
    {0x38, "0x38 THEOS ver. 3.2 2GB partition"},
    {0x39, "0x39 Plan 9"},
    {0x3A, "0x3A THEOS ver. 4 4GB partition"},
    {0x3B, "0x3B THEOS ver. 4 extended partition"},
    {0x3C, "0x3C PartitionMagic recovery partition"},
    {0x3D, "0x3D Hidden NetWare"},
    {0x40, "0x40 Lynx"},
    {0x41, "0x41 PPC PReP boot"},
    {0x42, "0x42 Dynamic Volume"},
    {0x43, "0x43 Linux native (sharing disk with DRDOS)"},
    {0x44, "0x44 GoBack partition"},
    {0x45, "0x45 Priam"},
    {0x4D, "0x4D QNX4.x"},
    {0x4E, "0x4E QNX4.x second partition"},
    {0x4F, "0x4F QNX4.x third partition"},
    {0x50, "0x50 OnTrack Disk Manager"},
    {0x51, "0x51 Novell"},
    {0x52, "0x52 CP/M"},
    {0x53, "0x53 OnTrack DM6 Aux3"},
    {0x54, "0x54 OnTrack DM6 Dynamic Drive Overlay"},
    {0x55, "0x55 EZ-Drive"},
    {0x56, "0x56 Golden Bow VFeature Partitioned Volume"},
    {0x5C, "0x5C Priam EDisk"},
    {0x61, "0x61 SpeedStor"},
    {0x62, "0x62 Pick"},
    {0x63, "0x63 Unix System V (SCO, ISC Unix, UnixWare)"},
    {0x64, "0x64 Novell Netware 286, 2.xx"},
    {0x65, "0x65 Novell Netware 386, 3.xx or 4.xx"},
    {0x66, "0x66 Novell Netware SMS Partition"},
    {0x70, "0x70 DiskSecure Multi-Boot"},
    {0x75, "0x75 IBM PC/IX"},
    {0x80, "0x80 Old MINIX"},
    {0x81, "0x81 Linux/MINIX"},
    {0x82, "0x82 Linux swap"},
    {0x83, "0x83 Linux Native"},
    {0x84, "0x84 Hibernate"},
    {0x85, "0x85 Extended Linux"},
    {0x86, "0x86 Multidisk FAT16"},
    {0x87, "0x87 Multidisk NTFS"},
    {0x88, "0x88 Linux plaintext partition table"},
    {0x8E, "0x8E Linux LVM"},
    {0x93, "0x93 Linux hidden"},
    {0x94, "0x94 Amoeba BBT"},
    {0x9F, "0x9F BSD/OS"},
    {0xA0, "0xA0 Laptop Hibernate"},
    {0xA1, "0xA1 Laptop Hibernate (NEC 6000H)"},
    {0xA5, "0xA5 FreeBSD"},
    {0xA6, "0xA6 OpenBSD"},
    {0xA7, "0xA7 NeXTStep"},
    {0xA9, "0xA9 NetBSD"},
    {0xAB, "0xAB Darwin boot"},
    {0xB7, "0xB7 BSDI fs"},
    {0xB8, "0xB8 BSDI BSD/386 swap"},
    {0xBB, "0xBB Boot Wizard hidden"},
    {0xBE, "0xBE Solaris 8 boot partition"},
    {0xBF, "0xBF Solaris 10"},
    {0xC0, "0xC0 CTOS"},
    {0xC1, "0xC1 DR DOS FAT12"},
    {0xC4, "0xC4 DR DOS FAT16, less than 32 MB."},
    {0xC6, "0xC6 DR DOS, greater than 32 MB."},
    {0xC7, "0xC7 Syrinx boot"},
    {0xDB, "0xDB Digital Research CP/M"},
    {0xDE, "0xDE Dell OEM"},
    {0xDF, "0xDF BootIt EMBRM"},
    {0xEB, "0xEB BeOS BFS"},
    {0xEE, "0xEE EFI GPT"},
    {0xEF, "0xEF EFI System partition"},
    {0xF0, "0xF0 Linux/PA-RISC boot loader"},
    {0xFD, "0xFD Linux raid auto"},
    {0xFE, "0xFE IBM PS/2 IML"},
    {0xFF, "0xFF XENIX Bad Block Table"},
    {0, nullptr}};

std::uint8_t Byte(const void* r, int offset) { return static_cast<const std::uint8_t*>(r)[offset]; }
std::uint32_t Word(const void* r, int offset) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(r) + offset, 4);
  return v;
}
std::uint16_t Half(const void* r, int offset) {
  std::uint16_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(r) + offset, 2);
  return v;
}
QString Tr(const char* text) { return QObject::tr(text); }

}  // namespace

QString GetDiskModelText(const void* d) {
  const char* model = static_cast<const char*>(d) + 422;
  return model[0] ? QString::fromUtf8(model, static_cast<int>(strnlen(model, 40))) : Tr("Unknown Model");
}

QString GetDiskDisplayName(const void* d) {
  const std::uint8_t a = Byte(d, 366), b = Byte(d, 367);
  const bool retained = Word(d, 390) != 0;
  const char* pattern = "Basic Hard Disk %1 (%2)";
  if (a & 0x20) pattern = "Remote Hard Disk %1 (%2)";
  else if (a & 0x10) pattern = "Removable Hard Disk %1 (%2)";
  else if (b & 0x02) pattern = "Virtual Hard Disk %1 (%2)";
  else if (b & 0x04) pattern = (a & 0x02) ? (retained ? "Retained Dynamic GPT Hard Disk %1 (%2)" : "Dynamic GPT Hard Disk %1 (%2)")
                                          : (retained ? "Retained Basic GPT Hard Disk %1 (%2)" : "Basic GPT Hard Disk %1 (%2)");
  else if (a & 0x02) pattern = "Dynamic Hard Disk %1 (%2)";
  return Tr(pattern).arg(Word(d, 324)).arg(GetDiskModelText(d));
}

QString GetDiskTypeText(const void* d) {
  const bool dynamic = Byte(d, 366) & 0x02;
  if (Byte(d, 367) & 0x04) return Tr(dynamic ? "Dynamic GPT Hard Disk Drive" : "Basic GPT Hard Disk Drive");
  return Tr(dynamic ? "Dynamic Hard Disk Drive" : "Basic Hard Disk Drive");
}

int GetPartitionClass(const void* p) {
  if (Byte(p, 346) == 22) return kClassVorlane;
  const std::uint8_t f = Byte(p, 985);
  if (f & 0x40) return kClassFree;
  if (f & 0x02) return kClassExtended;
  if (f & 0x01) return kClassPrimary;
  return kClassLogical;
}

QString GetPartitionShortName(const void* p) {
  switch (GetPartitionClass(p)) {
    case kClassVorlane: return Tr("Backup Vorlane");
    case kClassFree: return Tr("(Unallocated)");
    case kClassExtended: return Tr("Extended Partition");
    default: break;
  }
  const std::uint16_t letter = Half(p, 424);
  if (letter == 0x100) return QStringLiteral("(*)");
  return QStringLiteral("(%1:)").arg(QChar(static_cast<char16_t>((letter & 0xFF) + 64)));
}

QString GetPartitionTypeText(const void* p) {
  const int cls = GetPartitionClass(p);
  if ((Byte(p, 986) & 0x04) && cls != kClassFree && cls != kClassVorlane) {
    static const char* const layouts[7] = {"", "Simple volume", "Simple volume", "Spanned volume", "Striped volume",
                                           "Mirrored volume", "RAID-5 volume"};
    const std::uint32_t layout = Word(p, 1292);
    if (layout) return layout <= 6 ? Tr(layouts[layout]) : QString();
  }
  if (!(Byte(p, 986) & 0x10) || cls == kClassFree || cls == kClassVorlane) {
    switch (cls) {
      case kClassPrimary: return Tr("Primary");
      case kClassExtended: return Tr("Extended");
      case kClassLogical: return Tr("Logical");
      case kClassFree: return Tr("Free space");
      case kClassVorlane: return Tr("Backup Vorlane");
      default: return QString();
    }
  }
  return Tr("GPT Volume");
}

int GetPartitionKind(const void* p) {
  if (!p) return 0;
  const std::uint8_t f = Byte(p, 985);
  if (f & 0x80) return 1;
  if (f & 0x02) return 2;
  if (f & 0x40) return 3;
  if (!(f & 0x20) && !(Byte(p, 986) & 0x08)) return 0;
  if (!(f & 0x10)) return 4;
  const std::uint8_t code = Byte(p, 346);
  return code <= 24 ? KindFromEngineCode(code) : 0;
}

QString GetFSKindName(int kind) { return kind >= 0 && kind < kFSKindCount ? Tr(kKinds[kind].name) : QString(); }
QString GetFSKindKey(int kind) { return kind >= 0 && kind < kFSKindCount ? QString::fromLatin1(kKinds[kind].key) : QString(); }
QColor GetFSKindColor(int kind) { return kind >= 0 && kind < kFSKindCount ? QColor(QRgb(kKinds[kind].rgb)) : QColor(); }

int KindFromEngineCode(unsigned code) {
  switch (code) {
    case 0: case 1: return 5;
    case 2: return 6;
    case 3: return 13;
    case 4: return 7;
    case 5: return 8;
    case 6: return 11;
    case 7: return 12;
    case 8: return 9;
    case 9: return 10;
    case 22: return 14;
    case 23: return 15;
    default: return 0;
  }
}

int EngineCodeFromKind(unsigned kind) {
  switch (kind) {
    case 5: return 0;
    case 6: return 2;
    case 7: return 4;
    case 8: return 5;
    case 9: return 8;
    case 10: return 9;
    case 11: return 6;
    case 12: return 7;
    case 13: return 3;
    case 14: return 22;
    case 15: return 23;
    default: return -1;
  }
}

int KindFromDriverType(unsigned type) {
  switch (type) {
    case 0x02: return 7;
    case 0x04: return 13;
    case 0x08: return 8;
    case 0x10: case 0x20: return 5;
    case 0x40: return 6;
    case 0x200: return 10;
    case 0x4000: return 15;
    default: return 0;
  }
}

int KindFromName(const QString& name) {
  for (int k = 0; k < kFSKindCount; ++k)
    if (name == QLatin1String(kKinds[k].key)) return k;
  // The names the engine's disk dump uses.
  static const struct {
    const char* name;
    int kind;
  } dump[] = {{"FAT12", 5}, {"EXT2", 8}, {"EXT3", 9}, {"SWAP", 11}, {"REISERFS", 10}};
  for (const auto& d : dump)
    if (name == QLatin1String(d.name)) return d.kind;
  return 0;
}

QString GetLabelText(const char* text, int length) {
  const QString label = QString::fromUtf8(text, length).trimmed();
  return label.isEmpty() ? Tr("[No label]") : label;
}

QString GetPartitionIdName(int id) {
  const QString hex = QString::number(id, 16).toUpper();
  const char* found = nullptr;
  for (const IdName* t : {kFirstIds, kAllIds}) {
    for (const IdName* e = t; e->name; ++e)
      if (e->id == id) {
        found = e->name;
        break;
      }
    if (found) break;
  }
  if (!found) return Tr("Unknown partition ID (%1)").arg(hex);
  const QString name = Tr(found);
  return name.startsWith(QLatin1String("0x")) ? name : QStringLiteral("%1 (%2)").arg(name, hex);
}
