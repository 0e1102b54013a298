#include "winboot/WinVersion.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Packed.h"
#include "winboot/WinVolume.h"

namespace {

struct VersionRow {
  bool nineX;
  std::uint32_t ms;
  WinVersionCode version;
  std::uint32_t thresholds[6];  // service-pack thresholds on LS, ascending; 0 ends
};

constexpr VersionRow kVersionRows[] = {
    {true, 0x4000A, winver::kWin98, {2222}},
    {true, 0x4005A, winver::kWinMe, {}},
    {true, 0x40000, winver::kWin95, {1111}},
    {false, 0x30033, winver::kNt351, {0x4210001, 0x4210003, 0x4210004, 0x4210005, 0x4210006}},
    {false, 0x40000, winver::kNt40, {0x5650001, 0x5650003, 0x5650004, 0x5650085, 0x56500CC, 0x565014F}},
    {false, 0x50000, winver::kWin2000, {0x8930654, 0x8930B87, 0x893153E, 0x8931A3D}},
    {false, 0x50001, winver::kWinXp, {0xA280452, 0xA280884}},
    {false, 0x50002, winver::kWin2003, {0xECE0726}},
    {false, 0x60000, winver::kVista, {}},
};

// Kind bits by version: workstation (or the 9x kind) and server.
struct BitsRow {
  bool nineX;
  WinVersionCode version;
  std::uint32_t bits, serverBits;
};
constexpr BitsRow kBitsRows[] = {
    {true, winver::kWin95, 0x1, 0x1},           {true, winver::kWin98, 0x2, 0x2},
    {true, winver::kWinMe, 0x4, 0x4},           {false, winver::kNt351, 0x8, 0x10},
    {false, winver::kNt40, 0x20, 0x40},         {false, winver::kWin2000, 0x80, 0x100},
    {false, winver::kWinXp, 0x400, 0x800},      {false, winver::kWin2003, 0x1000, 0x2000},
    {false, winver::kVista, 0x4000, 0x8000},
};
constexpr std::uint32_t kXpHomeBit = 0x200;

constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::uint32_t kVersionResource = 16;
constexpr std::uint16_t kNeVersionType = 0x8010;
// A kernel or USER.EXE is a few megabytes; a larger file is not read whole.
constexpr std::uint32_t kMaxExecutable = 64u << 20;
constexpr std::size_t kMaxPath = 260;

// Positioned reads over a file held in memory; every read is bounds-checked.
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  bool Has(std::uint64_t at, std::uint64_t length) const { return at <= size && length <= size - at; }
  bool U16(std::uint64_t at, std::uint32_t* v) const {
    if (!Has(at, 2)) return false;
    *v = zbits::GetLE16(data + at);
    return true;
  }
  bool U32(std::uint64_t at, std::uint32_t* v) const {
    if (!Has(at, 4)) return false;
    *v = zbits::GetLE32(data + at);
    return true;
  }
};

// The offset field of the first identified entry with the id (any id for
// id 0xFFFFFFFF) of a resource directory; false when none.
bool FindResourceEntry(const Bytes& f, std::uint64_t dir, std::uint32_t id, std::uint32_t* offset) {
  std::uint32_t named = 0, ids = 0;
  if (!f.U16(dir + 12, &named) || !f.U16(dir + 14, &ids)) return false;
  for (std::uint32_t i = 0; i < ids; ++i) {
    const std::uint64_t e = dir + 16 + 8ull * (named + i);
    std::uint32_t name = 0;
    if (!f.U32(e, &name) || !f.U32(e + 4, offset)) return false;
    if (id == 0xFFFFFFFF || name == id) return true;
  }
  return false;
}

int ParsePe(const Bytes& f, std::uint64_t h, std::uint32_t* ms, std::uint32_t* ls) {
  std::uint32_t sections = 0, optional = 0;
  if (!f.U16(h + 6, &sections) || !f.U16(h + 20, &optional)) return 1;
  const std::uint64_t table = h + 24 + optional;
  std::uint64_t section = 0;
  bool found = false;
  for (std::uint32_t i = 0; i < sections && !found; ++i) {
    section = table + 40ull * i;
    if (!f.Has(section, 40)) return 1;
    char name[9] = {};
    std::memcpy(name, f.data + section, 8);
    found = strncasecmp(name, ".rsrc", 9) == 0;
  }
  if (!found) return 1;
  std::uint32_t rawSize = 0, raw = 0, virtualAddress = 0;
  if (!f.U32(section + 16, &rawSize) || !f.U32(section + 20, &raw) || !f.U32(section + 12, &virtualAddress))
    return 1;
  if (rawSize < 16 || !f.Has(raw, 16)) return 1;
  std::uint32_t offset = 0;
  if (!FindResourceEntry(f, raw, kVersionResource, &offset) || !(offset & 0x80000000u)) return 1;
  if (!FindResourceEntry(f, raw + (offset & 0x7FFFFFFFu), 1, &offset) || !(offset & 0x80000000u)) return 1;
  if (!FindResourceEntry(f, raw + (offset & 0x7FFFFFFFu), 0xFFFFFFFF, &offset) || (offset & 0x80000000u)) return 1;
  std::uint32_t rva = 0, length = 0;
  if (!f.U32(std::uint64_t{raw} + offset, &rva) || !f.U32(std::uint64_t{raw} + offset + 4, &length) || length < 92)
    return 1;
  const std::int64_t block = std::int64_t{raw} + rva - virtualAddress;
  if (block < 0 || !f.Has(static_cast<std::uint64_t>(block), 92)) return 1;
  const std::uint8_t* v = f.data + block;
  if (zbits::GetLE16(v) < 92 || zbits::GetLE16(v + 2) < 52 || zbits::GetLE16(v + 4) != 0 ||
      zbits::GetLE32(v + 40) != kFixedSignature)
    return 1;
  *ms = zbits::GetLE32(v + 48);
  *ls = zbits::GetLE32(v + 52);
  return 0;
}

int ParseNe(const Bytes& f, std::uint64_t h, std::uint32_t* ms, std::uint32_t* ls) {
  std::uint32_t magic = 0, table = 0, shift = 0;
  if (!f.Has(h, 64) || !f.U16(h, &magic) || magic != 0x454E || !f.U16(h + 36, &table)) return 1;
  std::uint64_t at = h + table;
  if (!f.U16(at, &shift)) return 1;
  shift &= 0x1F;
  at += 2;
  for (;;) {
    std::uint32_t type = 0, count = 0;
    if (!f.Has(at, 8) || !f.U16(at, &type) || !f.U16(at + 2, &count) || type == 0) return 1;
    if (type != kNeVersionType || count == 0) {
      at += 8 + 12ull * count;
      continue;
    }
    std::uint32_t first = 0;
    if (!f.U16(at + 8, &first)) return 1;
    const std::uint64_t block = std::uint64_t{first} << shift;
    if (!f.Has(block, 72)) return 1;
    const std::uint8_t* v = f.data + block;
    if (zbits::GetLE16(v) < 72 || zbits::GetLE16(v + 2) < 52 || zbits::GetLE32(v + 20) != kFixedSignature) return 1;
    *ms = zbits::GetLE32(v + 28);
    *ls = zbits::GetLE32(v + 32);
    return 0;
  }
}

bool Exists(IWinVolume* volume, const std::string& path) { return volume->Find(path, nullptr); }

}  // namespace

WinVersionCode ClassifyFileVersion(bool nineX, std::uint32_t ms, std::uint32_t ls) {
  for (const VersionRow& row : kVersionRows) {
    if (row.nineX != nineX || row.ms != ms) continue;
    WinVersionCode level = 0;
    for (std::uint32_t t : row.thresholds) {
      if (t == 0 || ls < t) break;
      ++level;
    }
    return static_cast<WinVersionCode>(row.version | level);
  }
  return 0;
}

int ParseFileVersion(const std::uint8_t* data, std::size_t size, std::uint32_t* ms, std::uint32_t* ls) {
  const Bytes f{data, size};
  std::uint32_t mz = 0, paragraphs = 0, h = 0, pe = 0;
  if (!data || size < 64 || !f.U16(0, &mz) || mz != 0x5A4D || !f.U16(8, &paragraphs) || paragraphs * 16 <= 63 ||
      !f.U32(60, &h) || !f.Has(h, 24))
    return 1;
  if (f.U32(h, &pe) && pe == 0x4550) return ParsePe(f, h, ms, ls);
  return ParseNe(f, h, ms, ls);
}

int ReadFileVersion(IWinVolume* volume, const std::string& path, std::uint32_t* ms, std::uint32_t* ls) {
  VolumeFileInfo info;
  if (!volume || !volume->Find(path, &info) || info.directory) return 1;
  std::vector<std::uint8_t> data;
  if (volume->ReadAll(path, kMaxExecutable, &data) != zerr::kSuccess) return 1;
  return ParseFileVersion(data.data(), data.size(), ms, ls);
}

bool ReadFolderVersion(IWinVolume* volume, const std::string& folder, WinVersionCode* out) {
  *out = 0;
  if (!volume || folder.empty() || folder.size() + 22 >= kMaxPath) return false;
  const std::string base = "/" + folder;
  bool nineX = false;
  std::string file = base + "/SYSTEM32/NTOSKRNL.EXE";
  if (!Exists(volume, file)) {
    file = base + "/SYSTEM/USER.EXE";
    if (!Exists(volume, file)) return false;
    nineX = true;
  }
  std::uint32_t ms = 0, ls = 0;
  if (ReadFileVersion(volume, file, &ms, &ls) != 0) return false;
  const WinVersionCode code = ClassifyFileVersion(nineX, ms, ls);
  std::uint8_t edition = winver::kEditionWorkstation;
  if (nineX)
    edition = winver::kEdition9x;
  else if (Exists(volume, base + "/SYSTEM32/LLSMGR.EXE") || Exists(volume, base + "/SYSTEM32/DCPROMO.EXE"))
    edition = winver::kEditionServer;
  else if (winver::Version(code) == winver::kWinXp && !Exists(volume, base + "/SYSTEM32/SECPOL.MSC"))
    edition = winver::kEditionHome;
  *out = static_cast<WinVersionCode>(code | edition << 4);
  return true;
}

WinVersionCode GetFolderVersionCode(IWinVolume* volume, const std::string& folder) {
  WinVersionCode code = 0;
  if (!ReadFolderVersion(volume, folder, &code) || winver::Version(code) == 0) return 0;
  return code;
}

std::uint32_t VersionBitsOf(WinVersionCode code) {
  const bool nineX = winver::Edition(code) == winver::kEdition9x;
  const bool server = winver::Edition(code) == winver::kEditionServer;
  for (const BitsRow& row : kBitsRows) {
    if (row.nineX != nineX || row.version != winver::Version(code)) continue;
    if (!nineX && row.version == winver::kWinXp && !server && winver::Edition(code) == winver::kEditionHome)
      return kXpHomeBit;
    return server ? row.serverBits : row.bits;
  }
  return 0;
}

std::uint32_t GetWindowsVersionFlags(IWinVolume* volume, const char* folder) {
  if (!volume) return 0;
  if (folder && *folder) return VersionBitsOf(GetFolderVersionCode(volume, folder));
  std::vector<VolumeFileInfo> entries;
  // A listing that fails part-way still gives the folders it reached.
  (void)volume->ListRoot(&entries);
  std::uint32_t bits = 0;
  for (const VolumeFileInfo& e : entries)
    if (e.directory) bits |= VersionBitsOf(GetFolderVersionCode(volume, e.name));
  return bits;
}

std::uint32_t GetWindowsVersionFlags(CPartitionBase* partition, const char* folder) {
  std::unique_ptr<IWinVolume> volume = OpenWinVolume(partition);
  return GetWindowsVersionFlags(volume.get(), folder);
}

void GetWindowsName(WinVersionCode code, char* buffer, std::size_t size, bool withDetails) {
  if (!buffer || size < 64) return;
  const WinVersionCode version = winver::Version(code);
  const std::uint8_t edition = winver::Edition(code);
  const std::uint8_t level = winver::ServicePack(code);
  std::string name;
  if (edition == winver::kEdition9x) {
    switch (version) {
      case winver::kWin98: name = "Microsoft Windows 98"; if (withDetails && level) name += " SE"; break;
      case winver::kWinMe: name = "Microsoft Windows ME"; break;
      case winver::kWin95: name = "Microsoft Windows 95"; if (withDetails && level) name += " OSR 2"; break;
      default: name = "Microsoft Windows 9x Unknown version"; break;
    }
  } else {
    switch (version) {
      case winver::kNt351: name = "Microsoft Windows NT 3.51"; break;
      case winver::kNt40: name = "Microsoft Windows NT 4.0"; break;
      case winver::kWin2000: name = "Microsoft Windows 2000"; break;
      case winver::kWinXp: name = "Microsoft Windows XP"; break;
      case winver::kWin2003: name = "Microsoft Windows 2003"; break;
      case winver::kVista: name = "Microsoft Windows Vista"; break;
      default: name = "Microsoft Windows NT Unknown version"; break;
    }
    if (!name.ends_with("Unknown version")) {
      if (edition == winver::kEditionWorkstation)
        name += code > 0x4FFF ? " Professional" : " Workstation";
      else if (edition == winver::kEditionServer)
        name += " Server";
      else if (edition == winver::kEditionHome)
        name += " Home Edition";
      if (withDetails && level) name += " (SP " + std::to_string(level) + ")";
    }
  }
  std::snprintf(buffer, size, "%s", name.c_str());
}

void AppendVolumeSuffix(unsigned long number, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return;
  const std::size_t used = strnlen(buffer, size);
  if (used >= size) return;
  std::snprintf(buffer + used, size - used, " (on Volume %lu)", number);
}
