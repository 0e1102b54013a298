#include "gui/PartitionHelpers.h"

#include <cstdio>
#include <cstring>

#include "gui/GuiEnv.h"
#include "gui/dialogs/MessageBoxes.h"
#include "gui/EngineClient.h"
#include "gui/MainScreen.h"
#include "vossel/vossel.h"

namespace {
struct FsKindRow {
  int message;  // 0: the name below
  const char* name;
  MAS::Color fill;
  bool whiteText;
};
// One row per kind, in kind order.
const FsKindRow kFsKinds[kGuiKindCount] = {
    {159, "", MAS::Color(0, 128, 128), true},
    {74, "", MAS::Color::maroon, true},
    {0, "FAT12", MAS::Color(240, 140, 75), false},
    {0, "FAT16", MAS::Color::darkgreen, true},
    {0, "FAT32", MAS::Color::green, false},
    {0, "HPFS", MAS::Color::darkblue, true},
    {0, "NTFS", MAS::Color::blue, true},
    {0, "Ext2FS", MAS::Color::yellow, false},
    {0, "Ext3FS", MAS::Color(255, 255, 128), false},
    {0, "ReiserFS", MAS::Color(200, 200, 0), false},
    {0, "L-Swap", MAS::Color(128, 128, 0), true},
    {0, "L-Swap2", MAS::Color(128, 128, 0), true},
    {0, "Apple HFS", MAS::Color(128, 0, 255), true},
    {199, "", MAS::Color(240, 140, 75), false},
    {175, "", MAS::Color(255, 0, 0), true},
    {0, "BackupVorlane", MAS::Color(145, 195, 95), false},
    {0, "", MAS::Color::cyan, false},
    {0, "ZYNK", MAS::Color(240, 140, 75), false},
};

const FsKindRow& Row(int kind) { return kFsKinds[kind >= 0 && kind < kGuiKindCount ? kind : kGuiOther]; }

std::string Trim(const char* text, std::size_t max) {
  std::string s(text, strnlen(text, max));
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  s.erase(0, b);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}
}  // namespace

GuiFsKind GetFsKind(const CGuiPartition* p) {
  if (!p) return kGuiOther;
  const std::uint8_t f = p->info.stateFlags;
  if (f & 0x80) return kGuiInvalid;
  if (!(f & 0x20)) return kGuiOther;
  if (!(f & 0x52)) return kGuiUnformatted;
  if (f & 0x40) return kGuiFree;
  if (f & 0x02) return kGuiExtended;
  switch (p->info.fsKind) {
    case 0:
    case 1: return kGuiFat16;
    case 2: return kGuiFat32;
    case 3: return kGuiHpfs;
    case 4: return p->info.typeId == 0xBC ? kGuiHiddenBackup : kGuiNtfs;
    case 5: return kGuiExt2;
    case 6: return kGuiSwap;
    case 7: return kGuiSwap2;
    case 8: return kGuiExt3;
    case 9: return kGuiReiser;
    case 22: return kGuiHiddenBackup;
    case 23: return kGuiHfs;
    default: return kGuiOther;
  }
}

const char* GetFsKindName(int kind) {
  const FsKindRow& r = Row(kind);
  return r.message ? getMessage(static_cast<std::uint32_t>(r.message)) : r.name;
}
const char* GetPartitionFsName(const CGuiPartition* p) { return GetFsKindName(GetFsKind(p)); }
MAS::Color GetFsKindColour(const CGuiPartition* p) { return Row(GetFsKind(p)).fill; }
MAS::Color GetFsKindTextColour(const CGuiPartition* p) {
  return Row(GetFsKind(p)).whiteText ? MAS::Color::white : MAS::Color::black;
}

bool IsDynamicDisk(const CGuiDisk* d) { return d && (d->info.flags1 & 0x02); }
bool IsGptDisk(const CGuiDisk* d) { return d && (d->info.flags2 & 0x04); }
bool IsRetainedGptDisk(const CGuiDisk* d) { return IsGptDisk(d) && d->info.retainedMbr != 0u; }

std::string GetDiskCaption(const CGuiDisk* d) {
  if (!d) return {};
  const int kindMsg = IsRetainedGptDisk(d) ? 306 : IsGptDisk(d) ? 305 : IsDynamicDisk(d) ? 304 : 303;
  unsigned long n = d->info.diskIndex;
  if (const EngineSession* s = Session(); s && reinterpret_cast<const std::uint8_t*>(&s->settings)[26]) ++n;
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s %s %lu", getMessage(kindMsg), getMessage(137), n);
  return buf;
}

std::string GetPartitionLabel(const CGuiPartition* p, bool noPlaceholder) {
  const GuiFsKind k = GetFsKind(p);
  if (!p || k == kGuiFree || k == kGuiUnformatted || k == kGuiExtended) return {};
  std::string s = Trim(p->info.label, sizeof p->info.label);
  if (s.empty() && !noPlaceholder) s = getMessage(IsMacSkin() ? 380 : 1583);
  return s;
}

std::string FormatSize(double v, int smallest, bool withUnit) {
  double d;
  int unit;
  if (smallest <= 0 || v >= 1073741824.0) {
    d = v / 1073741824.0, unit = 843;
  } else if (smallest == 1 || v >= 1048576.0) {
    d = v / 1048576.0, unit = 842;
  } else if (smallest == 2 || v >= 1024.0) {
    d = v / 1024.0, unit = 841;
  } else {
    d = v, unit = 1309;
  }
  char buf[64];
  const char* fmt = unit == 1309 || d == 0 ? "%1.0lf " : d < 99.95 ? "%3.1lf " : "%2.0lf ";
  std::snprintf(buf, sizeof buf, fmt, d);
  std::string s = buf;
  if (withUnit) s += getMessage(static_cast<std::uint32_t>(unit));
  return s;
}

std::string FormatSectorSize(std::uint64_t sectors, std::uint16_t sectorSize, int smallest, bool withUnit) {
  return FormatSize(static_cast<double>(sectors) * sectorSize, smallest, withUnit);
}

void ShowErrorBox(EngineError code, EngineError second) {
  if (code == 0 || code == 0x10091 || code == 0x12003 || code == 0x1201A) return;
  std::string text = getErrorDescription(code);
  if (text.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s: %#lx", getMessage(147), static_cast<unsigned long>(code));
    text = buf;
  }
  const std::string detail = second ? getErrorDescription(second) : "";
  // The state file names the error while its window is up.
  SetUiState("errortext", text);
  SetUiState("error", std::to_string(code));
  ShowMessageBox(text.c_str(), second ? detail.c_str() : nullptr, 2, getMessage(147), true, nullptr, nullptr);
  SetUiState("errortext", "");
  SetUiState("error", "");
}
