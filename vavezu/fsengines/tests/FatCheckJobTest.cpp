// FAT volumes whose table or folders do not hold together are refused by
// the core's job entry points before anything is written, with the code
// that names the damage (shared clusters, lost ones, differing tables, a
// folder's ".." naming another cluster than its parent's, a long name with
// an entry that ends the folder), on the same damage that fsck.fat finds;
// a sound volume passes the check.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/Packed.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/fat/tests/RootEntries.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"
#include "vavezu/fsengines/tests/FatResizeRig.h"

namespace {

// Where the table copies of a volume inside an image lie.
struct FatPlace {
  std::uint64_t volumeOffset;
  std::uint32_t reserved, fatSectors, fatCount, width;
  std::uint64_t EntryOffset(std::uint32_t copy, std::uint32_t entry) const {
    return volumeOffset + (std::uint64_t{reserved} + std::uint64_t{copy} * fatSectors) * 512 + entry * width;
  }
};

FatPlace PlaceOf(const std::string& image, bool fat32) {
  const std::string boot = testrig::ReadRange(image, std::uint64_t{fateng::kFirst} * 512, 512);
  const auto* b = reinterpret_cast<const std::uint8_t*>(boot.data());
  FatPlace p{std::uint64_t{fateng::kFirst} * 512, zbits::GetLE16(b + 14), 0, b[16], fat32 ? 4u : 2u};
  p.fatSectors = fat32 ? zbits::GetLE32(b + 36) : zbits::GetLE16(b + 22);
  return p;
}

void PutEntry(const std::string& image, const FatPlace& p, std::uint32_t copy, std::uint32_t entry,
              std::uint32_t value) {
  std::string bytes(p.width, '\0');
  for (std::uint32_t i = 0; i < p.width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  testrig::WriteRange(image, p.EntryOffset(copy, entry), bytes);
}

// Clusters of the shared volume the damage is made at: the first cluster of
// a root file, the cluster of another file's chain whose tail is one
// cluster shorter than that file's chain (so that a link from the file's
// first cluster into it keeps the file's length), the cluster limit and
// the first cluster of a folder of the root and that of a root file whose
// long name takes several entries.
struct Spots {
  std::uint32_t file, crossInto, limit, folder, longNamed;
};

// Makes the long-name entry right before the last one of the root file at
// `cluster` begin with a 0 byte, which ends a folder.
void EndFolderInsideLongName(const std::string& image, const FatPlace& p, std::uint32_t spc, bool fat32,
                             std::uint32_t cluster) {
  const std::uint64_t fixedRoot = std::uint64_t{p.reserved} + std::uint64_t{p.fatCount} * p.fatSectors;
  // The places of the root's pieces: the fixed root of FAT16, or each
  // cluster of the FAT32 root's chain, which spans several on this volume.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  if (!fat32) {
    pieces.emplace_back(p.volumeOffset + fixedRoot * 512, 32 * 512);
  } else {
    const std::string boot = testrig::ReadRange(image, p.volumeOffset, 512);
    std::uint32_t c = zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(boot.data()) + 44);
    for (int guard = 0; c >= 2 && c < 0x0FFFFFF7 && guard < 4096; ++guard) {
      pieces.emplace_back(p.volumeOffset + (fixedRoot + std::uint64_t{c - 2} * spc) * 512, std::uint64_t{spc} * 512);
      const std::string next = testrig::ReadRange(image, p.EntryOffset(0, c), 4);
      c = zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(next.data())) & 0x0FFFFFFF;
    }
  }
  std::string dir;
  for (const auto& [at, bytes] : pieces) dir += testrig::ReadRange(image, at, bytes);
  const std::uint64_t pieceBytes = pieces.empty() ? 1 : pieces.front().second;
  for (std::size_t at = 64; at + 32 <= dir.size(); at += 32) {
    const auto* e = reinterpret_cast<const std::uint8_t*>(dir.data() + at);
    const std::uint32_t first = zbits::GetLE16(e + 26) | (fat32 ? std::uint32_t{zbits::GetLE16(e + 20)} << 16 : 0);
    if (e[0] == 0 || e[0] == 0xE5 || e[11] == 0x0F || first != cluster) continue;
    ASSERT_EQ(dir[at - 64 + 11], 0x0F);
    const std::uint64_t hit = at - 64;
    testrig::WriteRange(image, pieces[hit / pieceBytes].first + hit % pieceBytes, std::string(1, '\0'));
    return;
  }
  FAIL() << "no root entry names cluster " << cluster;
}

// Makes the ".." entry of the folder at `cluster` name `named`.
void PutDotDot(const std::string& image, const FatPlace& p, std::uint32_t spc, bool fat32, std::uint32_t cluster,
               std::uint32_t named) {
  const std::uint64_t data = std::uint64_t{p.reserved} + std::uint64_t{p.fatCount} * p.fatSectors + (fat32 ? 0 : 32);
  const std::uint64_t entry = p.volumeOffset + (data + std::uint64_t{cluster - 2} * spc) * 512 + 32;
  ASSERT_EQ(testrig::ReadRange(image, entry, 11), "..         ");
  std::string high(2, '\0'), low(2, '\0');
  for (int i = 0; i < 2; ++i) {
    high[i] = static_cast<char>(named >> (16 + 8 * i));
    low[i] = static_cast<char>(named >> (8 * i));
  }
  testrig::WriteRange(image, entry + 20, high);
  testrig::WriteRange(image, entry + 26, low);
}

struct Damage {
  const char* what;
  EngineError code;  // of the check and of the resize
  std::function<void(const std::string&, const FatPlace&, const Spots&)> apply;
};

class FatCheckJob : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FatCheckJob, DamagedVolumesAreRefusedBeforeAnyWrite) {
  ZREQUIRE_TOOL("fsck.fat");
  const fateng::VolumeCase& vc = fateng::kVolumes[GetParam()];
  const bool fat32 = vc.fs == testrig::Fs::kFat32;
  const std::string shared = testrig::SharedImage("fateng-volumes");
  ASSERT_FALSE(shared.empty());
  Spots at{};
  {
    CCoreDisks disks;
    disks.AddImage(shared + "/" + vc.name + ".img");
    disks.Start();
    fateng::CRootEntries v;
    ASSERT_EQ(v.Open(0x80, fateng::kFirst, 0, true), 0u);
    ASSERT_EQ(v.Scan(), 0u);
    const auto x = v.entries.at("/Mixed Case.name.with dots.bin");
    const auto y = v.entries.at("/A file with a rather long name, spaces and more than thirteen characters.txt");
    const std::uint32_t cb = v.ClusterBytes(), n = (x.size + cb - 1) / cb, m = (y.size + cb - 1) / cb;
    ASSERT_GE(n, 2u);
    ASSERT_GT(m, n);
    // mtools keeps "many" as a short name with its case in the entry's flags.
    const auto folder = v.entries.count("/many") ? v.entries.at("/many") : v.entries.at("/MANY");
    at = {x.first, v.ClusterAtOffset(y.first, (m - (n - 1)) * cb), v.ClusterLimit(), folder.first, y.first};
    ASSERT_NE(at.crossInto, 0u);
  }
  const std::uint32_t end = fat32 ? 0x0FFFFFFF : 0xFFFF;
  const Damage cases[] = {
      {"sound", 0, nullptr},
      {"cross-linked", 0x10018,
       [&](const std::string& img, const FatPlace& p, const Spots& s) {
         for (std::uint32_t c = 0; c < p.fatCount; ++c) PutEntry(img, p, c, s.file, s.crossInto);
       }},
      {"copies differ", 0x100A0,
       [&](const std::string& img, const FatPlace& p, const Spots& s) { PutEntry(img, p, 1, s.limit - 3, end); }},
      {"chain past the volume", 0x10018,
       [&](const std::string& img, const FatPlace& p, const Spots& s) {
         for (std::uint32_t c = 0; c < p.fatCount; ++c) PutEntry(img, p, c, s.file, s.limit + 3);
       }},
      {"lost cluster", 0x1009F,
       [&](const std::string& img, const FatPlace& p, const Spots& s) {
         for (std::uint32_t c = 0; c < p.fatCount; ++c) PutEntry(img, p, c, s.limit - 3, end);
       }},
      // A resize would rewrite the entry by the cluster it names and lose it.
      {"'..' naming a free cluster", 0x10021,
       [&](const std::string& img, const FatPlace& p, const Spots& s) {
         PutDotDot(img, p, static_cast<std::uint32_t>(std::stoi(vc.spc)), fat32, s.folder, s.limit - 3);
       }},
      // A resize would stop rewriting the folder's clusters there.
      {"a long name whose middle entry ends the folder", 0x10021,
       [&](const std::string& img, const FatPlace& p, const Spots& s) {
         EndFolderInsideLongName(img, p, static_cast<std::uint32_t>(std::stoi(vc.spc)), fat32, s.longNamed);
       }},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fateng-volumes", dir, "copy");
    ASSERT_FALSE(image.empty());
    const std::string disk = image + "/" + vc.name + ".img";
    const FatPlace place = PlaceOf(disk, fat32);
    if (d.apply) d.apply(disk, place, at);
    // The real checker sees the same volume as sound or damaged.
    const std::string volume = corefix::VolumeFile(disk, fateng::kFirst, vc.sectors, dir.File("volume"));
    const testrig::RunResult fsck = testrig::RunTool({"fsck.fat", "-n", volume});
    EXPECT_EQ(fsck.ok(), d.apply == nullptr) << fsck.out << fsck.err;
    const std::string before = testrig::Sha256(disk);

    CCoreDisks disks;
    disks.AddImage(disk);
    disks.Start();
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = fat32 ? 0x0C : 0x06;
    r.firstSector = fateng::kFirst;
    r.sectorCount = vc.sectors;
    r.maxSectorCount = vc.sectors * 2;
    r.fsKind = fat32 ? 2 : 0;
    r.sectorsPerCluster = static_cast<std::uint8_t>(std::stoi(vc.spc));
    r.fatCount = 2;
    r.reservedSectors = place.reserved;
    r.rootEntries = fat32 ? 0 : 512;
    PartitionRecord check = r;
    EXPECT_EQ(CheckFsParams(&check), d.code);
    PartitionRecord whole = r;
    EXPECT_EQ(CheckPartitionFs(&whole), d.code);
    // The resize itself is refused the same way (a sound volume's resize is
    // tested with its results).
    if (d.code != 0) {
      PartitionRecord grow = r;
      grow.sectorCount = vc.sectors + 8192;
      EXPECT_EQ(ResizePartitionFs(&grow, nullptr, nullptr), d.code);
    }
    disks.Clear();
    EXPECT_EQ(testrig::Sha256(disk), before) << "the volume was written";
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatCheckJob, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(fateng::kVolumes[info.param].name); });

}  // namespace
