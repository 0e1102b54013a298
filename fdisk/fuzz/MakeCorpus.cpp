// Writes seeds of the SCO and LDM fuzz targets (run by hand when a reader's
// cases change). No Linux tool writes either format: the dynamic disks come
// from the LDM fixture writer (tests/ldm), which ldmtool reads back, and the
// SCO division tables from their on-disk records.
// Usage: fdisk_make_corpus <corpus folder>   (writes sco/ and ldm/ in it)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "fdisk/src/ScoRecords.h"
#include "tests/ldm/LdmFixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool Put(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

Bytes Get(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---- SCO: the start of a 4 MiB disk ----

constexpr std::uint64_t kScoInputSectors = 2048;  // the target's largest input, 1 MiB

struct ScoSliceSpec {
  std::uint32_t start, size;  // 1,024-byte blocks from the division area
  std::uint32_t magic;        // the slice's superblock magic; 0: none written
  const char* name;
};

struct ScoPartSpec {
  std::uint32_t first, sectors;
  std::uint16_t tracks;  // the track table's count; 0: no track table
  std::vector<ScoSliceSpec> slices;
};

// The division area's start as the reader finds it: after the track table's
// tracks when there is one, rounded up to a cylinder.
std::uint64_t DivisionOf(const ScoPartSpec& p, std::uint32_t heads, std::uint32_t spt) {
  std::uint64_t x = p.first + 44;
  if (p.tracks) x = (x / spt + 1) * spt + 7 + std::uint64_t{p.tracks} * spt;
  const std::uint64_t spc = std::uint64_t{heads} * spt;
  return (x + spc - 1) / spc * spc - p.first;
}

// heads 0: no drive-parameter record (the reader's default geometry).
Bytes ScoDisk(std::uint8_t heads, std::uint8_t spt, const std::vector<ScoPartSpec>& parts) {
  Bytes disk(512);
  if (heads) {
    zbits::PutLE16(&disk[2], 0x20);
    disk[0x20] = 0x10;
    disk[0x20 + 4] = heads;
    disk[0x20 + 16] = spt;
  }
  disk[510] = 0x55;
  disk[511] = 0xAA;
  const auto at = [&disk](std::uint64_t sector, std::size_t bytes) {
    if (disk.size() < sector * 512 + bytes) disk.resize(sector * 512 + bytes);
    return &disk[sector * 512];
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ScoPartSpec& p = parts[i];
    std::uint8_t* e = &disk[446 + 16 * i];
    e[4] = 0x63;
    zbits::PutLE32(e + 8, p.first);
    zbits::PutLE32(e + 12, p.sectors);
    std::uint8_t* table = at(p.first + 42, 1024);
    zbits::PutLE16(table, kScoDivisionMagic);
    for (std::size_t j = 0; j < p.slices.size() && j < 8; ++j) {
      zbits::PutLE32(table + 2 + 8 * j, p.slices[j].start);
      zbits::PutLE32(table + 6 + 8 * j, p.slices[j].size);
    }
    if (p.tracks) {
      std::uint8_t* t = at(p.first + 44, 512);
      zbits::PutLE16(t, kScoTrackMagic);
      zbits::PutLE16(t + 2, p.tracks);
    }
    const std::uint64_t division = DivisionOf(p, heads ? heads : 255, heads ? spt : 63);
    for (const ScoSliceSpec& s : p.slices) {
      // Superblocks only where the reader looks for them, inside the input.
      if (!s.magic || division >= p.sectors || p.first + division + 2ull * s.start >= kScoInputSectors) continue;
      std::uint8_t* super = at(p.first + division + 2ull * s.start, 1024);
      zbits::PutLE32(super + kScoSuperMagicOffset, s.magic);
      std::memcpy(super + kScoSuperNameOffset, s.name, std::strlen(s.name));
    }
  }
  // Whole sectors, as a disk's start is read.
  disk.resize((disk.size() + 511) / 512 * 512);
  return disk;
}

bool WriteSco(const std::string& folder) {
  // Disks of 2 heads and 8 sectors a track: cylinders of 16 sectors, so that
  // every division table and slice lies in the disk's first 256 KiB.
  const ScoPartSpec full{16, 600, 0,
                         {{0, 8, kScoMagicAfs, "root"},
                          {8, 8, kScoMagicEafs, "usr"},
                          {16, 4, kScoMagicHtfs, "u"},
                          {20, 4, 0x12345678, "swap"},
                          {24, 2, kScoMagicEafs, "stand"},
                          {26, 0, 0, ""},
                          {26, 2, kScoMagicHtfs, "scratc"},
                          {0, 64, 0, ""}}};
  const ScoPartSpec tracks{128, 300, 3, {{0, 8, kScoMagicHtfs, "home"}, {8, 8, kScoMagicEafs, "data"}, {50, 4, 0, ""}}};
  // A track table that puts the division area past the partition's end.
  const ScoPartSpec tooManyTracks{320, 64, 40, {{0, 4, kScoMagicAfs, "lost"}}};
  // A slice that reaches past the disk's end.
  const ScoPartSpec pastTheEnd{384, 128, 0, {{0, 4, kScoMagicEafs, "ok"}, {100000, 64, 0, ""}}};
  // The reader's default geometry (255 heads, 63 sectors): a cylinder is
  // larger than the disk, and only a partition entry that claims more than
  // the disk leaves room for a division area, past the disk's end.
  const ScoPartSpec claimsMore{63, 20000, 0, full.slices};
  return Put(folder + "/eight-slices-small-geometry", ScoDisk(2, 8, {full})) &&
         Put(folder + "/four-divisions-track-tables", ScoDisk(2, 8, {full, tracks, tooManyTracks, pastTheEnd})) &&
         Put(folder + "/default-geometry-division-past-end", ScoDisk(0, 0, {claimsMore}));
}

// ---- LDM: the end of a 2 MiB dynamic disk ----

constexpr std::uint64_t kLdmSectors = 4096;
// A configuration area of 128 KiB keeps a seed small; Windows makes 1 MiB.
constexpr std::uint64_t kLdmConfigSectors = 256;

// The last MiB of the image with its leading zero sectors left out: the
// target reads the input as the disk's end and the rest as zeros.
Bytes DiskEnd(const std::string& image) {
  Bytes all = Get(image);
  std::size_t from = all.size() > (1u << 20) ? all.size() - (1u << 20) : 0;
  while (from + 512 <= all.size()) {
    bool zero = true;
    for (std::size_t i = 0; i < 512 && zero; ++i) zero = all[from + i] == 0;
    if (!zero) break;
    from += 512;
  }
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

bool WriteLdm(const std::string& folder, const std::string& scratch) {
  using ldmfix::Kind;
  std::string error;
  // Three disks, every kind of volume; disk 1's view as well as disk 0's.
  ldmfix::Config kinds;
  kinds.configSectors = kLdmConfigSectors;
  kinds.groupName = "WORKSTATION-Dg0";
  kinds.disks = 3;
  kinds.diskSectors = kLdmSectors;
  kinds.committed = 77;
  kinds.volumes = {
      {"Volume1", Kind::kSimple, 256, 0, 0, {{0, 0, 256, 0, 0}}},
      {"Volume2", Kind::kSpanned, 384, 0, 0, {{0, 256, 128, 0, 0}, {1, 0, 256, 128, 0}}},
      {"Volume3", Kind::kStriped, 512, 16, 2, {{1, 256, 256, 0, 0}, {2, 0, 256, 0, 1}}},
      {"Volume4", Kind::kRaid5, 512, 32, 3, {{0, 384, 256, 0, 0}, {1, 512, 256, 0, 1}, {2, 256, 256, 0, 2}}},
      {"Volume5", Kind::kMirror, 128, 0, 0, {{0, 640, 128, 0, 0}, {2, 512, 128, 0, 1}}},
      {"Volume6", Kind::kSpanned, 512, 0, 0, {{0, 768, 128, 0, 0}, {1, 768, 128, 128, 0}, {2, 640, 256, 256, 0}}},
  };
  const std::vector<std::string> three = {scratch + "/d0", scratch + "/d1", scratch + "/d2"};
  if (!ldmfix::Write(kinds, three, &error)) return std::fprintf(stderr, "%s\n", error.c_str()), false;
  if (!Put(folder + "/three-disks-every-kind", DiskEnd(three[0])) ||
      !Put(folder + "/three-disks-second-member", DiskEnd(three[1])))
    return false;
  // The last private header copy lost: the reader falls back on the one 192
  // sectors before the end.
  Bytes lost = DiskEnd(three[2]);
  std::memset(lost.data() + lost.size() - 512, 0, 512);
  if (!Put(folder + "/third-member-last-header-lost", lost)) return false;

  // One disk with many simple volumes of long names: a database of many
  // records.
  ldmfix::Config many;
  many.groupName = "SERVER-Dg0";
  many.diskSectors = kLdmSectors;
  many.configSectors = kLdmConfigSectors;
  for (std::uint64_t i = 0; i < 24; ++i)
    many.volumes.push_back({"Data volume " + std::to_string(i + 1) + " of the server",
                            Kind::kSimple, 64, 0, 0, {{0, 64 * i, 64, 0, 0}}});
  const std::vector<std::string> one = {scratch + "/one"};
  if (!ldmfix::Write(many, one, &error)) return std::fprintf(stderr, "%s\n", error.c_str()), false;
  return Put(folder + "/one-disk-many-volumes", DiskEnd(one[0]));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fdisk_make_corpus <corpus folder>\n");
    return 2;
  }
  const std::string root = argv[1];
  char pattern[] = "/tmp/fdisk-corpus-XXXXXX";
  const char* scratch = mkdtemp(pattern);
  if (!scratch) return 1;
  const bool ok = WriteSco(root + "/sco") && WriteLdm(root + "/ldm", scratch);
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return ok ? 0 : 1;
}
