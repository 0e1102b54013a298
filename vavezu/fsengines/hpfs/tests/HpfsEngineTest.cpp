// HPFS formats through the core's entry points, checked structure by
// structure (no Linux tool writes or checks HPFS): where the system area,
// the band bitmaps, the directory band and the root go for small, banded,
// large and damaged partitions, the signatures and checksums, and that the
// engine's probe, check and used-sector test read the result back. The
// kernel's hpfs module mounts the result where the kernel has it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/HpfsRecords.h"
#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/fsengines/hpfs/HpfsEngine.h"

namespace {

constexpr std::uint32_t kFirst = 63;

std::uint32_t Word(const std::string& s, std::size_t at) {
  return zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(s.data()) + at);
}
bool Bit(const std::string& s, std::uint32_t i) { return (static_cast<std::uint8_t>(s[i / 8]) >> (i % 8)) & 1; }

struct LayoutCase {
  const char* name;
  std::uint32_t sectors;
  std::vector<std::uint32_t> bad;  // relative sectors the surface test finds
  // What the Part's plan gives.
  std::uint32_t start;             // S
  std::uint32_t bands;
  std::uint32_t dirArea;           // O
  std::uint32_t dnodes;            // D
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bitmaps;  // band, sector
  std::uint8_t functionalVersion = 2;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class HpfsOnImage : public ::testing::Test {
 protected:
  void Make(std::uint32_t sectors, const std::vector<std::uint32_t>& bad = {}) {
    m_sectors = sectors;
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, (std::uint64_t{kFirst} + sectors) * 512);
    Start(bad);
  }
  void Start(const std::vector<std::uint32_t>& bad = {}) {
    m_disks.Clear();
    auto faulty = m_disks.AddImage(m_image, true);
    for (std::uint32_t s : bad) faulty->AddBadSector(kFirst + s);
    m_disks.Start();
  }
  PartitionRecord Record(bool scan) const {
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = 0x07;
    r.firstSector = kFirst;
    r.hiddenSectors = kFirst;
    r.sectorCount = m_sectors;
    r.maxSectorCount = m_sectors;
    r.fsKind = fscore::kFsHpfs;
    EXPECT_EQ(QueryFsParams(&r, 1), 0u);
    if (scan) r.flagsA |= 0x20;
    return r;
  }
  std::string Sectors(std::uint32_t at, std::uint32_t count) const {
    return testrig::ReadRange(m_image, (std::uint64_t{kFirst} + at) * 512, std::uint64_t{count} * 512);
  }
  void Poke(std::uint32_t at, std::size_t offset, std::uint32_t value) const {
    std::uint8_t b[4];
    zbits::PutLE32(b, value);
    testrig::WriteRange(m_image, (std::uint64_t{kFirst} + at) * 512 + offset, std::string(reinterpret_cast<char*>(b), 4));
  }
  // An open context over the partition, through the disk layer.
  std::unique_ptr<HpfsContext> Open(const std::vector<std::uint32_t>& bad = {}) {
    Start(bad);
    EXPECT_EQ(GetDriveParameters(0x80, &m_drive, 0), 0u);
    std::unique_ptr<HpfsContext> c;
    EXPECT_EQ(HpfsOpenContext(FsSectorIo::OnDrive(m_drive), kFirst, m_sectors, &c), 0u);
    return c;
  }

  testrig::TempDir m_dir;
  std::string m_image;
  std::uint32_t m_sectors = 0;
  CCoreDisks m_disks;
  DriveParams m_drive{};
};

class HpfsFormats : public HpfsOnImage, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(HpfsFormats, StructuresFollowThePlanAndTheEngineReadsThemBack) {
  const LayoutCase& c = GetParam();
  Make(c.sectors, c.bad);
  PartitionRecord r = Record(!c.bad.empty());
  ASSERT_EQ(FormatPartition(&r), 0x300u);
  CloseBlockDevices();
  const std::uint32_t N = c.sectors, n = N & ~3u;
  const std::uint32_t H = N > 39999 ? 100 : N / 400, P = ((N >> 23) + 1) * 4;
  const std::uint32_t B = std::max<std::uint32_t>(4, (static_cast<std::uint32_t>(c.bad.size()) + 510) / 511 * 4);
  const std::uint32_t S = c.start, M = S + 4 + P + B, O = c.dirArea, D = c.dnodes, root = O + 96 + 4 * D;

  // Super and spare block, with their checksums.
  const std::string super = Sectors(16, 1), spare = Sectors(17, 1);
  EXPECT_EQ(Word(super, 0), kHpfsSuperMagic);
  EXPECT_EQ(Word(super, 4), kHpfsSuperMagic1);
  EXPECT_EQ(super[8], 2);
  EXPECT_EQ(super[9], c.functionalVersion);
  EXPECT_EQ(Word(super, 12), root);
  EXPECT_EQ(Word(super, 16), n);
  EXPECT_EQ(Word(super, 20), c.bad.size());
  EXPECT_EQ(Word(super, 24), S + 4);
  EXPECT_EQ(Word(super, 32), S + 4 + P);
  EXPECT_EQ(Word(super, 48), 4 * D);
  EXPECT_EQ(Word(super, 52), O + 16);
  EXPECT_EQ(Word(super, 56), O + 15 + 4 * D);
  EXPECT_EQ(Word(super, 60), O + 12);
  EXPECT_EQ(Word(super, 96), O);
  EXPECT_EQ(Word(spare, 0), kHpfsSpareMagic);
  EXPECT_EQ(Word(spare, 12), M);
  EXPECT_EQ(Word(spare, 20), H);
  EXPECT_EQ(Word(spare, 32), M + 4);
  EXPECT_EQ(Word(spare, 40), HpfsChecksum(reinterpret_cast<const std::uint8_t*>(super.data()), 512));
  std::string unsummed = spare;
  unsummed.replace(44, 4, std::string(4, '\0'));
  EXPECT_EQ(Word(spare, 44), HpfsChecksum(reinterpret_cast<const std::uint8_t*>(unsummed.data()), 512));
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(Word(spare, 108 + 4 * i), O + 16 + 4 * D + 4 * i);

  // The band-bitmap list, the bad-sector list and the hotfix map.
  const std::string list = Sectors(S + 4, P);
  EXPECT_EQ(Word(list, 0), S);
  for (const auto& [band, at] : c.bitmaps) EXPECT_EQ(Word(list, 4 * band), at) << "band " << band;
  EXPECT_EQ(Word(list, 4 * c.bands), 0u);
  const std::string badList = Sectors(S + 4 + P, B);
  for (std::size_t i = 0; i < c.bad.size(); ++i) {
    const std::size_t block = i / 511;
    EXPECT_EQ(Word(badList, block * 2048 + 4 + 4 * (i % 511)), c.bad[i]);
  }
  for (std::uint32_t j = 0; j < B / 4; ++j)
    EXPECT_EQ(Word(badList, j * 2048), j + 1 < B / 4 ? S + 4 + P + 4 * (j + 1) : 0u) << "bad-list block " << j;
  const std::string hotfix = Sectors(M, 4);
  for (std::uint32_t i = 0; i < H; ++i) {
    EXPECT_EQ(Word(hotfix, 4 * i), 0u);
    EXPECT_EQ(Word(hotfix, 4 * (H + i)), M + 6 + i);
  }
  // Code pages: directory and data, each entry's checksum over its 136 bytes.
  const std::string dir = Sectors(M + 4, 1), data = Sectors(M + 5, 1);
  EXPECT_EQ(Word(dir, 0), kHpfsCodePageDirMagic);
  EXPECT_EQ(Word(data, 0), kHpfsCodePageDataMagic);
  EXPECT_EQ(Word(data, 8), HpfsChecksum(reinterpret_cast<const std::uint8_t*>(data.data()) + 26, 136));
  EXPECT_EQ(Word(dir, 20), Word(data, 8));
  EXPECT_EQ(Word(dir, 36), Word(data, 12));
  EXPECT_EQ(static_cast<std::uint8_t>(data[32 + 0x01]), 0x9A);  // 437: u-umlaut
  EXPECT_EQ(static_cast<std::uint8_t>(data[168 + 0x02]), 0x90);  // 850: e-acute

  // The root: its dnode, entries and fnode, and the free directory band.
  const std::string dnode = Sectors(O + 8, 4), fnode = Sectors(root, 1), dirBitmap = Sectors(O + 12, 4);
  EXPECT_EQ(Word(dnode, 0), kHpfsDnodeMagic);
  EXPECT_EQ(Word(dnode, 4), 88u);
  EXPECT_EQ(Word(dnode, 12), root);
  EXPECT_EQ(Word(dnode, 16), O + 8);
  EXPECT_EQ(Word(dnode, 24), root);
  EXPECT_EQ(dnode.substr(50, 3), std::string("\x02\x01\x01", 3));
  EXPECT_EQ(static_cast<std::uint8_t>(dnode[87]), 0xFF);
  EXPECT_EQ(Word(fnode, 0), kHpfsFnodeMagic);
  EXPECT_EQ(Word(fnode, 28), root);
  EXPECT_EQ(Word(fnode, 72), O + 8);
  for (std::uint32_t i = 0; i < 2048 * 8; ++i) ASSERT_EQ(Bit(dirBitmap, i), i < D) << "dnode " << i;

  // Band bitmaps: what is free is exactly what no structure and no bad
  // sector holds.
  std::set<std::uint32_t> used(c.bad.begin(), c.bad.end());
  for (std::uint32_t s = 0; s < 20; ++s) used.insert(s);
  for (std::uint32_t s = S; s < M + 6 + H; ++s) used.insert(s);
  for (std::uint32_t s = O; s <= root; ++s) used.insert(s);
  for (std::uint32_t k = 0; k < c.bands; ++k)
    for (std::uint32_t s = Word(list, 4 * k); s < Word(list, 4 * k) + 4; ++s) used.insert(s);
  std::uint32_t free = 0, wrong = 0, firstWrong = 0;
  for (std::uint32_t k = 0; k < c.bands; ++k) {
    const std::string bits = Sectors(Word(list, 4 * k), 4);
    for (std::uint32_t i = 0; i < kHpfsBandSectors; ++i) {
      const std::uint32_t s = k * kHpfsBandSectors + i;
      if (Bit(bits, i) != (s < n && !used.count(s)) && wrong++ == 0) firstWrong = s;
      free += Bit(bits, i);
    }
  }
  EXPECT_EQ(wrong, 0u) << "first at sector " << firstWrong;

  // The engine takes the volume, counts the same free sectors and checks it.
  Start();
  PartitionRecord info{};
  info.biosDisk = 0x80;
  info.typeId = 0x07;
  info.firstSector = kFirst;
  info.hiddenSectors = kFirst;
  info.sectorCount = N;
  info.maxSectorCount = N;
  info.flagsA |= 0x10;
  ASSERT_EQ(GetPartitionFsInfo(&info), 0u);
  EXPECT_EQ(info.fsKind, fscore::kFsHpfs);
  EXPECT_EQ(info.usedSectors, N - free);
  info.fsKind = fscore::kFsHpfs;
  EXPECT_EQ(CheckPartitionFs(&info), 0u);
}

std::vector<std::uint32_t> Range(std::uint32_t from, std::uint32_t count, std::uint32_t step) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < count; ++i) v.push_back(from + i * step);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Plans, HpfsFormats,
    ::testing::Values(
        // One band: 30 spares, 50 dnodes, the directory area after the spares.
        LayoutCase{"OneBand", 12000, {}, 20, 1, 72, 50, {}},
        // Seven bands: bitmaps of bands 1 and 2 at their shared boundary,
        // the directory area in band 3.
        LayoutCase{"SevenBands", 100000, {}, 20, 7, 49152, 240, {{1, 32764}, {2, 32768}, {3, 65532}, {6, 98304}}},
        // A bad sector in the system area moves it up by 4.
        LayoutCase{"BadSectorMovesTheSystemArea", 12000, {22}, 24, 1, 76, 50, {}},
        // 600 bad sectors: two bad-list blocks, 511 entries and 89.
        LayoutCase{"SixHundredBadSectors", 100000, Range(40000, 600, 7), 20, 7, 49152, 240, {{1, 32764}, {2, 32768}}},
        // A partition of exactly two bands, and one past 4 GiB.
        LayoutCase{"TwoWholeBands", 32768, {}, 20, 2, 16384, 80, {{1, 32764}}},
        LayoutCase{"Past4GiB", 0x800100, {}, 20, 513, 4194308, 4000, {{1, 32764}, {512, 8388608}}, 3}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

TEST_F(HpfsOnImage, ABadBootAreaStopsTheFormat) {
  Make(12000, {5});
  PartitionRecord r = Record(true);
  EXPECT_EQ(FormatPartition(&r), 0x300u | fscore::kCodeBootAreaBad);
}

// A boot sector that claims more sectors than the disk holds: identified in
// full (free sectors counted), the volume is refused at once instead of
// having four billion sectors counted one by one.
TEST_F(HpfsOnImage, ASizeBeyondTheDiskIsRefusedBeforeItIsCounted) {
  Make(12000);
  PartitionRecord r = Record(false);
  ASSERT_EQ(FormatPartition(&r), 0x300u);
  CloseBlockDevices();
  std::uint8_t total[4];
  zbits::PutLE32(total, 0xFFFF0000u);
  testrig::WriteRange(m_image, std::uint64_t{kFirst} * 512 + 19, std::string(2, '\0'));
  testrig::WriteRange(m_image, std::uint64_t{kFirst} * 512 + 32, std::string(reinterpret_cast<char*>(total), 4));
  Start();
  PartitionRecord info = Record(false);
  info.maxSectorCount = 0xFFFFFFFFu;
  info.flagsA |= 0x10;  // in full: free sectors counted
  EXPECT_EQ(GetPartitionFsInfo(&info), fscore::kCodeBadFsData);
}

// The used-sector test: what a copy or backup takes.
TEST_F(HpfsOnImage, UsedSectorsAreWhatTheVolumeHolds) {
  Make(100000, {5000});
  PartitionRecord r = Record(true);
  ASSERT_EQ(FormatPartition(&r), 0x300u);
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_EQ(HpfsCheckSuper(*c, 100000), 0u);
  // A bad sector is never taken, though its bitmap bit says used.
  EXPECT_FALSE(HpfsIsSectorFree(5000, c.get()));
  EXPECT_FALSE(HpfsIsBlockUsed(c.get(), 5000));
  // Every dnode of the directory band is free: none of its sectors is taken.
  for (std::uint32_t s = c->super.dirBandStart; s <= c->super.dirBandEnd; ++s) ASSERT_FALSE(HpfsIsBlockUsed(c.get(), s));
  EXPECT_TRUE(HpfsIsBlockUsed(c.get(), c->super.rootFnode));
  EXPECT_FALSE(HpfsIsBlockUsed(c.get(), 20000));
  // The core's used-block map, as backups and copies take it, says the same.
  {
    std::uint32_t used = 0;
    for (std::uint32_t s = 0; s < 100000; ++s) used += HpfsIsBlockUsed(c.get(), s);
    const std::uint8_t* bits = nullptr;
    std::uint32_t firstData = 1, blocks = 0;
    FsVolumeInfo* info = nullptr;
    PartitionRecord p = Record(false);
    ASSERT_EQ(GetUsedBlockMap(&m_drive, &p, &firstData, &bits, &blocks, &info, 0), 0);
    ASSERT_TRUE(bits);
    EXPECT_EQ(firstData, 0u);
    EXPECT_EQ(blocks, 100000u);
    std::uint32_t mapped = 0;
    for (std::uint32_t s = 0; s < blocks; ++s) mapped += (bits[s / 8] >> (s % 8)) & 1;
    EXPECT_EQ(mapped, used);
    EXPECT_FALSE((bits[5000 / 8] >> (5000 % 8)) & 1);
    CloseFsVolume(info);
  }
  // Counting free sectors over 7 bands loads the 4 bitmap pairs once each.
  c = Open();
  std::uint32_t free = 0;
  for (std::uint32_t s = 0; s < 100000; ++s) free += HpfsIsSectorFree(s, c.get());
  EXPECT_EQ(c->pairLoads, 4u);
  EXPECT_GT(free, 90000u);
  CloseBlockDevices();

  // A bitmap that cannot be read makes its pair of bands count as used.
  c = Open({32768});
  EXPECT_FALSE(HpfsIsSectorFree(40000, c.get()));
  EXPECT_TRUE(HpfsIsBlockUsed(c.get(), 40000));
  EXPECT_TRUE(HpfsIsBlockUsed(c.get(), 60000));
  EXPECT_FALSE(HpfsIsBlockUsed(c.get(), 20000));
  CloseBlockDevices();

  // A band without a bitmap counts as wholly used.
  const std::uint32_t list = c->super.bitmapList;
  Poke(list, 4 * 1, 0);
  c = Open();
  for (std::uint32_t s = 16384; s < 32768; s += 97) ASSERT_TRUE(HpfsIsBlockUsed(c.get(), s)) << s;
  CloseBlockDevices();
  // A directory band whose size is off by one from its ends is refused.
  Poke(16, 48, c->super.dirBandSectors + 1);
  c = Open();
  EXPECT_EQ(HpfsCheckSuper(*c, 100000), fscore::kCodeBadFsData);
  r = Record(false);
  EXPECT_EQ(CheckPartitionFs(&r), CoreCodeToError(fscore::kCodeBadFsData));
  CloseBlockDevices();
  // Counts the volume could not hold are refused before anything is read by them.
  Poke(16, 48, c->super.dirBandSectors - 1);
  Poke(16, 20, 0xFFFFFFF0);
  Start();
  ASSERT_EQ(GetDriveParameters(0x80, &m_drive, 0), 0u);
  std::unique_ptr<HpfsContext> bad;
  EXPECT_EQ(HpfsOpenContext(FsSectorIo::OnDrive(m_drive), kFirst, m_sectors, &bad), fscore::kCodeBadFsData);
}

// The kernel's own reader mounts our format and finds an empty root.
TEST_F(HpfsOnImage, TheKernelMountsTheFormat) {
  std::ifstream filesystems("/proc/filesystems");
  const std::string known((std::istreambuf_iterator<char>(filesystems)), std::istreambuf_iterator<char>());
  if (known.find("hpfs") == std::string::npos && !testrig::RunTool({"modprobe", "hpfs"}).ok())
    GTEST_SKIP() << "the kernel has no hpfs module (hpfs) to mount the format with";
  Make(100000);
  PartitionRecord r = Record(false);
  ASSERT_EQ(FormatPartition(&r), 0x300u);
  CloseBlockDevices();
  testrig::PartSpan span{kFirst, m_sectors, "07"};
  const std::string volume = m_dir.File("vol.img");
  testrig::ExtractPartition(m_image, span, volume);
  const std::string mnt = m_dir.File("mnt");
  ASSERT_TRUE(testrig::RunTool({"mkdir", "-p", mnt}).ok());
  const testrig::RunResult mount = testrig::RunTool({"mount", "-t", "hpfs", "-o", "ro,loop", volume, mnt});
  ASSERT_TRUE(mount.ok()) << mount.err;
  const testrig::RunResult ls = testrig::RunTool({"ls", "-A", mnt});
  (void)testrig::RunTool({"umount", mnt});
  EXPECT_TRUE(ls.ok()) << ls.err;
  EXPECT_EQ(ls.out, "");
}

}  // namespace
