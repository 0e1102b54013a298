// Probes of the "lsiv3" and "ada" RAID metadata, and their sets.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bio/BioEnv.h"
#include "bio/Raid.h"
#include "common/Packed.h"

namespace {

void DigitsToLetters(std::string* s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < s->size(); ++i)
    if ((*s)[i] >= '0' && (*s)[i] <= '9') (*s)[i] = static_cast<char>('a' + ((*s)[i] - '0'));
}

bio::RaidType TypeOf(std::uint8_t level) {
  return level == 0 ? bio::RaidType::kRaid0 : level == 1 ? bio::RaidType::kRaid1 : bio::RaidType::kUndefined;
}

bool ReadHex(const std::string& path, unsigned* out) {
  std::ifstream f(path);
  std::string text;
  if (!(f >> text)) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (end == text.c_str()) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

namespace bio {

bool ProbeLsiv3(const std::uint8_t* s, std::size_t size, CRaidMember* out) {
  if (!s || size < 512 || std::memcmp(s, "$_IDE$", 6) != 0) return false;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
  if (sum != 0) return false;
  CRaidMember m;
  m.format = "lsiv3";
  m.level = s[18];
  m.type = TypeOf(s[18]);
  m.offset = zbits::GetLE32(s + 38);
  m.sectors = static_cast<std::uint64_t>(s[18] != 0 ? s[21] : 1) * zbits::GetLE32(s + 32);
  m.stride = static_cast<std::uint32_t>(zbits::GetLE16(s + 16)) * 8;
  m.front = s[44] == s[503];
  char name[32];
  std::snprintf(name, sizeof name, "lsiv3_%u", zbits::GetLE32(s + 504));
  m.setName = name;
  DigitsToLetters(&m.setName, 6, m.setName.size());
  *out = m;
  return true;
}

bool ProbeAda(const std::uint8_t* d, std::size_t size, CRaidMember* out) {
  if (!d || size < kAdaMetaSize || std::memcmp(d + 8448, "DPTM", 4) != 0) return false;
  CRaidMember m;
  m.format = "ada";
  m.level = d[137];
  m.type = TypeOf(d[137]);
  m.offset = 0;
  m.sectors = zbits::GetBE32(d + 88);
  if (m.type == RaidType::kRaid0) m.sectors /= 2;
  m.stride = d[157];
  const unsigned sum = (static_cast<unsigned>(d[0]) + d[1] + d[2] + d[3]) % 256;
  char setName[17] = {};
  std::memcpy(setName, d + 112, 16);  // not terminated on the disk
  char text[64];
  std::snprintf(text, sizeof text, "ada_%3u%16s", sum, setName);
  std::string name(text, std::min<std::size_t>(std::strlen(text), 24));
  DigitsToLetters(&name, 4, 7);
  while (name.size() > 6 && name.back() == ' ') name.pop_back();
  for (std::size_t i = 7; i < name.size(); ++i)
    if (name[i] == ' ') name[i] = '_';
  m.setName = name;
  *out = m;
  return true;
}

std::vector<CRaidSet> GroupRaidMembers(const std::vector<CRaidMember>& members) {
  std::vector<CRaidSet> sets;
  for (const CRaidMember& m : members) {
    CRaidSet* set = nullptr;
    for (CRaidSet& s : sets)
      if (s.name == m.setName && s.format == m.format) set = &s;
    if (!set) {
      sets.push_back({m.setName, m.format, m.type, m.stride, {}});
      set = &sets.back();
    }
    // lsiv3 sorts the member whose ordering bytes agree to the front.
    if (m.format == "lsiv3" && m.front) {
      set->members.insert(set->members.begin(), m);
    } else {
      set->members.push_back(m);
    }
  }
  std::vector<CRaidSet> kept;
  for (CRaidSet& s : sets)
    if (s.type != RaidType::kUndefined) kept.push_back(std::move(s));
  return kept;
}

bool CheckRaidSet(const CRaidSet& set) {
  const std::size_t expected = set.type == RaidType::kUndefined ? 0 : 2;
  if (expected == 0 || set.members.size() != expected) return false;
  for (const CRaidMember& m : set.members)
    if (m.sectors == 0) return false;
  return set.type != RaidType::kRaid0 || set.stride != 0;
}

std::string RaidSetTable(const CRaidSet& set) {
  if (!CheckRaidSet(set)) return {};
  char line[1024];
  const CRaidMember& a = set.members[0];
  const CRaidMember& b = set.members[1];
  if (set.type == RaidType::kRaid0) {
    // Both members stripe over the smaller size, whole stripes only.
    std::uint64_t per = std::min(a.sectors, b.sectors);
    per -= per % set.stride;
    std::snprintf(line, sizeof line, "0 %llu striped 2 %u %s %llu %s %llu", static_cast<unsigned long long>(per * 2),
                  set.stride, a.device.c_str(), static_cast<unsigned long long>(a.offset), b.device.c_str(),
                  static_cast<unsigned long long>(b.offset));
  } else {
    const std::uint64_t size = std::min(a.sectors, b.sectors);
    std::snprintf(line, sizeof line, "0 %llu mirror core 2 1024 nosync 2 %s %llu %s %llu",
                  static_cast<unsigned long long>(size), a.device.c_str(), static_cast<unsigned long long>(a.offset),
                  b.device.c_str(), static_cast<unsigned long long>(b.offset));
  }
  return line;
}

std::vector<std::pair<std::string, std::string>> RaidPartitionMappings(const std::uint8_t* mbr, std::size_t size,
                                                                       const std::string& setName,
                                                                       std::uint64_t setSectors) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!mbr || size < 512 || mbr[510] != 0x55 || mbr[511] != 0xAA) return out;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* e = mbr + 446 + 16 * i;
    const std::uint8_t type = e[4];
    const std::uint64_t start = zbits::GetLE32(e + 8);
    const std::uint64_t length = zbits::GetLE32(e + 12);
    // Empty entries, extended containers (their logicals are not mapped) and
    // entries outside the set are skipped.
    if (type == 0 || type == 0x05 || type == 0x0F || type == 0x85 || length == 0 || start == 0 ||
        start >= setSectors || length > setSectors - start)
      continue;
    char line[512];
    std::snprintf(line, sizeof line, "0 %llu linear /dev/mapper/%s %llu", static_cast<unsigned long long>(length),
                  setName.c_str(), static_cast<unsigned long long>(start));
    out.push_back({setName + std::to_string(i + 1), line});
  }
  return out;
}

bool ControllerIsSataSil(const std::string& diskPath) {
  // The controller is the PCI device above the disk's sysfs device; the driver
  // bound to it names the module (modules.pcimap no longer exists).
  const std::string name = diskPath.substr(diskPath.rfind('/') + 1);
  char real[PATH_MAX];
  const std::string link = BioPaths().sysRoot + "/block/" + name + "/device";
  if (!realpath(link.c_str(), real)) return true;
  std::string dir = real;
  for (int up = 0; up < 16 && dir.size() > 1; ++up) {
    unsigned vendor = 0, device = 0;
    if (ReadHex(dir + "/vendor", &vendor) && ReadHex(dir + "/device", &device) && access((dir + "/class").c_str(), F_OK) == 0) {
      char drv[PATH_MAX];
      const ssize_t n = readlink((dir + "/driver").c_str(), drv, sizeof drv - 1);
      if (n <= 0) return false;
      std::string module(drv, static_cast<std::size_t>(n));
      module = module.substr(module.rfind('/') + 1);
      BioTrace("Found %s\n", module.c_str());
      return module == "sata_sil";
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
  return true;
}

}  // namespace bio
