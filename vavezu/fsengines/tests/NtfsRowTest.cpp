// NTFS through the core's entry points: the probe's free space and label
// are what ntfsinfo shows, the used-block map is sleuthkit's (and leaves
// free what ntfscluster counts free), the check
// passes a sound volume and refuses a damaged one, and grows, shrinks and
// moves (onto another start or disk, over itself, with a size change) leave
// volumes that ntfsfix, ntfsresize and an ntfs-3g mount accept with every
// file and stream as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "tests/fixtures/Regex.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsLabels.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"
#include "vavezu/ntfs/NtfsJobs.h"
#include "vavezu/ntfs/NtfsVolume.h"

using namespace corefix;

namespace {

std::string RunChecked(const std::vector<std::string>& argv) {
  const auto r = testrig::RunTool(argv);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.out << r.err;
  return r.out;
}

std::uint64_t Field(const std::string& text, const std::string& pattern) {
  testrig::RegexGroups m;
  EXPECT_TRUE(testrig::RegexSearch(text, pattern, &m)) << pattern << "\n" << text;
  return m.size() > 1 ? std::stoull(m[1]) : 0;
}

}  // namespace

TEST(NtfsRow, ProbeMapAndLabelAreWhatTheToolsShow) {
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("ntfscluster");
  const std::string image = testrig::SharedImage("fscore-ntfs-disk");
  ASSERT_FALSE(image.empty());
  testrig::TempDir t;
  const std::string volume = VolumeFile(image, kNtfsFirst, kNtfsDisk.sectors, t.File("volume"));
  const std::string info = RunChecked({"ntfsinfo", "-m", volume});
  const std::uint64_t freeClusters = Field(info, "Free Clusters: (\\d+)");
  const std::uint64_t clusterFree = Field(RunChecked({"ntfscluster", "-i", volume}), "clusters of free space\\s*: (\\d+)");
  std::set<std::uint64_t> allocated;
  std::istringstream lines(RunChecked({"blkls", "-a", "-l", volume}));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && line.find("|a") != std::string::npos)
      allocated.insert(std::stoull(line));

  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  PartitionRecord r = NtfsRecord(kNtfsDisk.sectors, kNtfsDisk.sectors);
  r.flagsA = 0x10;  // identify in full
  ASSERT_EQ(GetPartitionFsInfo(&r), 0u);
  EXPECT_EQ(r.fsKind, fscore::kFsNtfs);
  EXPECT_EQ(std::string(r.label, 7), "RESIZED");
  EXPECT_EQ(r.sectorCount - r.usedSectors, freeClusters * r.sectorsPerCluster);

  DriveParams drive{};
  ASSERT_EQ(GetDriveParameters(0x80, &drive, 0), 0u);
  std::uint32_t firstData = 0, blocks = 0;
  const std::uint8_t* bitmap = nullptr;
  FsVolumeInfo* held = nullptr;
  ASSERT_EQ(GetUsedBlockMap(&drive, &r, &firstData, &bitmap, &blocks, &held, 0), 0);
  ASSERT_TRUE(bitmap);
  std::set<std::uint64_t> ours;
  for (std::uint32_t c = 0; c < blocks; ++c)
    if (bitmap[c / 8] & (1u << (c % 8))) ours.insert(c);
  EXPECT_EQ(firstData, 0u);
  EXPECT_EQ(ours, allocated);
  EXPECT_EQ(blocks - ours.size(), clusterFree) << "free clusters as ntfscluster counts them";
  CloseFsVolume(held);
}

TEST(NtfsRow, CheckPassesSoundVolumesAndRefusesDamagedOnes) {
  const std::string image = testrig::SharedImage("fscore-ntfs-disk");
  ASSERT_FALSE(image.empty());
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = NtfsRecord(kNtfsDisk.sectors, kNtfsDisk.sectors);
    EXPECT_EQ(CheckPartitionFs(&r), 0u);
  }
  // The first cluster of $Bitmap zeroed: the volume's allocation no longer
  // describes its files.
  testrig::TempDir dir;
  const std::string damaged = testrig::PrivateCopy("ntfs-damage", dir);
  ASSERT_FALSE(damaged.empty());
  const std::uint32_t sectors = static_cast<std::uint32_t>(16 * testrig::kMiB / 512);
  CCoreDisks disks;
  disks.AddImage(damaged);
  disks.Start();
  {
    CNtfsVolume* v = nullptr;
    ASSERT_EQ(NtfsCreateVolume(0x80, 0, sectors, 0, &v), 0u);
    ASSERT_EQ(v->LoadMft(true, true), 0u);
    ASSERT_EQ(v->LoadBitmap(true), 0u);
    const std::uint64_t lcn = v->bitmapRuns.GetFirstLcn().Value();
    const std::uint32_t cluster = v->clusterSize;
    delete v;
    testrig::WriteRange(damaged, lcn * cluster, std::string(cluster, '\0'));
  }
  PartitionRecord r = NtfsRecord(sectors, sectors);
  r.firstSector = 0;
  EXPECT_EQ(CheckPartitionFs(&r), 0x10018u);
}

namespace {

// Where a job puts the volume: in place, to another start of its disk, or
// onto the second disk.
enum class To { kInPlace, kSameDisk, kOtherDisk };
struct NtfsResizeCase {
  const char* what;
  const char* fixture;
  NtfsDiskShape shape;
  std::uint32_t newSectors;
  EngineError expected;
  To to = To::kInPlace;
  std::uint32_t target = kNtfsFirst;
  // Changes the fixture's copy before the job; answers 0 when it could not.
  std::uint64_t (*prepare)(const std::string& image) = nullptr;
};

// The first $MFT extent of the fixture's volume (one run) moved to the
// highest free clusters, as another system's defragmenter may leave it: the
// clusters copied, record 0's mapping pairs (in $MFT and $MFTMirr), $Bitmap
// and both boot sectors pointed at the copy. Answers the new LCN, 0 when the
// volume is not laid out as expected.
std::uint64_t MoveMftToTheEnd(const std::string& image) {
  const std::uint64_t base = std::uint64_t{kNtfsFirst} * 512;
  std::string boot = testrig::ReadRange(image, base, 512);
  auto u8 = [](const std::string& s, std::size_t at) { return reinterpret_cast<const std::uint8_t*>(s.data()) + at; };
  const std::uint32_t cs = zbits::GetLE16(u8(boot, 11)) * static_cast<std::uint8_t>(boot[13]);
  const std::uint64_t total = zbits::GetLE64(u8(boot, 0x28)), mft = zbits::GetLE64(u8(boot, 0x30)),
                      mirr = zbits::GetLE64(u8(boot, 0x38));
  if (cs != 4096 || static_cast<std::int8_t>(boot[0x40]) != -10) return 0;  // 1 KiB records
  auto at = [&](std::uint64_t lcn) { return base + lcn * cs; };
  // A record without its update sequence, and with it again.
  auto unfix = [](std::string& r) {
    const std::uint16_t usa = zbits::GetLE16(r.data() + 4), n = zbits::GetLE16(r.data() + 6);
    for (std::uint16_t i = 1; i < n; ++i) std::memcpy(&r[i * 512 - 2], &r[usa + 2 * i], 2);
  };
  auto fix = [](std::string& r) {
    const std::uint16_t usa = zbits::GetLE16(r.data() + 4), n = zbits::GetLE16(r.data() + 6);
    for (std::uint16_t i = 1; i < n; ++i) {
      std::memcpy(&r[usa + 2 * i], &r[i * 512 - 2], 2);
      std::memcpy(&r[i * 512 - 2], &r[usa], 2);
    }
  };
  // The unnamed $DATA of a record: the offset of its mapping pairs, their
  // room, and its one run.
  struct Run {
    std::size_t pairs = 0, room = 0;
    std::uint64_t lcn = 0, length = 0;
  };
  auto dataRun = [&](const std::string& r, Run* run) {
    for (std::size_t a = zbits::GetLE16(r.data() + 20); a + 16 < r.size();) {
      const std::uint32_t type = zbits::GetLE32(r.data() + a), length = zbits::GetLE32(r.data() + a + 4);
      if (type == 0xFFFFFFFFu || length == 0) return false;
      if (type == 0x80 && r[a + 8] == 1 && r[a + 9] == 0) {
        run->pairs = a + zbits::GetLE16(r.data() + a + 32);
        run->room = a + length - run->pairs;
        const std::uint8_t h = static_cast<std::uint8_t>(r[run->pairs]);
        const int lb = h & 0x0F, ob = h >> 4;
        if (lb == 0 || lb > 4 || ob == 0 || ob > 4 || r[run->pairs + 1 + lb + ob] != 0) return false;  // one run
        for (int i = lb - 1; i >= 0; --i) run->length = run->length << 8 | static_cast<std::uint8_t>(r[run->pairs + 1 + i]);
        for (int i = ob - 1; i >= 0; --i) run->lcn = run->lcn << 8 | static_cast<std::uint8_t>(r[run->pairs + 1 + lb + i]);
        return true;
      }
      a += length;
    }
    return false;
  };
  std::string record0 = testrig::ReadRange(image, at(mft), 1024);
  std::string record6 = testrig::ReadRange(image, at(mft) + 6 * 1024, 1024);
  unfix(record0);
  unfix(record6);
  Run data, bits;
  if (!dataRun(record0, &data) || data.lcn != mft || !dataRun(record6, &bits)) return 0;
  std::string bitmap = testrig::ReadRange(image, at(bits.lcn), bits.length * cs);
  auto used = [&](std::uint64_t c) { return (static_cast<std::uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1; };
  std::uint64_t target = 0;
  for (std::uint64_t end = total / (cs / 512); end > data.length && !target; --end) {
    std::uint64_t free = 0;
    while (free < data.length && !used(end - 1 - free)) ++free;
    if (free == data.length) target = end - data.length;
    else end -= free;
  }
  if (!target || target >= (1u << 23) || data.length >= 0x80) return 0;
  testrig::WriteRange(image, at(target), testrig::ReadRange(image, at(mft), data.length * cs));
  // One run: length in one byte, the LCN in three.
  std::string pairs = {static_cast<char>(0x31), static_cast<char>(data.length), static_cast<char>(target & 0xFF),
                       static_cast<char>((target >> 8) & 0xFF), static_cast<char>((target >> 16) & 0xFF), 0};
  if (pairs.size() > data.room) return 0;
  std::fill(record0.begin() + static_cast<std::ptrdiff_t>(data.pairs),
            record0.begin() + static_cast<std::ptrdiff_t>(data.pairs + data.room), '\0');
  record0.replace(data.pairs, pairs.size(), pairs);
  fix(record0);
  testrig::WriteRange(image, at(target), record0);
  testrig::WriteRange(image, at(mirr), record0);
  for (std::uint64_t i = 0; i < data.length; ++i) {
    bitmap[(mft + i) / 8] = static_cast<char>(bitmap[(mft + i) / 8] & ~(1 << ((mft + i) % 8)));
    bitmap[(target + i) / 8] = static_cast<char>(bitmap[(target + i) / 8] | (1 << ((target + i) % 8)));
  }
  testrig::WriteRange(image, at(bits.lcn), bitmap);
  zbits::PutLE64(&boot[0x30], target);
  testrig::WriteRange(image, base, boot);
  testrig::WriteRange(image, base + total * 512, boot);
  return target;
}

// Runs each job through the core's entry point and checks the result with
// the tools; a refused job must have written nothing.
void RunResizeCases(const std::vector<NtfsResizeCase>& cases) {
  // The files as a mount of each fixture shows them (a copy is mounted: the
  // mount holds its image exclusively).
  std::map<std::string, std::map<std::string, std::string>> manifests;
  std::map<std::string, std::string> streams;
  auto manifestOf = [&](const std::string& fixture, std::uint32_t sectors) -> const std::map<std::string, std::string>& {
    auto it = manifests.find(fixture);
    if (it != manifests.end()) return it->second;
    testrig::TempDir d;
    const std::string copy = testrig::PrivateCopy(fixture, d);
    EXPECT_TRUE(testrig::ExtractVolume(copy, testrig::Fs::kNtfs, d.File("f"), std::uint64_t{kNtfsFirst} * 512));
    streams[fixture] = StreamsOf(VolumeFile(copy, kNtfsFirst, sectors, d.File("volume")));
    return manifests[fixture] = testrig::TreeManifest(d.File("f"));
  };
  for (const NtfsResizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy(c.fixture, dir);
    ASSERT_FALSE(image.empty());
    const std::string other = dir.File("other.img");
    testrig::MakeImage(other, kNtfsDiskBytes);
    if (c.prepare) {
      ASSERT_NE(c.prepare(image), 0u) << "the fixture is not laid out as the case needs";
      std::string report;
      testrig::TempDir p;
      ASSERT_TRUE(testrig::CheckFs(VolumeFile(image, kNtfsFirst, c.shape.sectors, p.File("volume")),
                                   testrig::Fs::kNtfs, &report))
          << "the prepared volume: " << report;
    }
    const std::string before = testrig::Sha256(image), otherBefore = testrig::Sha256(other);
    {
      CCoreDisks disks;
      disks.AddImage(image);
      disks.AddImage(other);
      disks.Start();
      PartitionRecord r = NtfsRecord(c.newSectors, std::max(c.newSectors, c.shape.sectors));
      PartitionRecord t = r;
      t.biosDisk = c.to == To::kOtherDisk ? 0x81 : 0x80;
      t.firstSector = c.target;
      EXPECT_EQ(ResizePartitionFs(&r, nullptr, c.to == To::kInPlace ? nullptr : &t), c.expected);
    }
    if (c.expected != 0) {
      EXPECT_EQ(testrig::Sha256(image), before) << "a refused job wrote";
      EXPECT_EQ(testrig::Sha256(other), otherBefore) << "a refused job wrote";
      continue;
    }
    // The partition table follows, as the model's partition object would.
    const std::string& result = c.to == To::kOtherDisk ? other : image;
    const std::uint32_t first = c.to == To::kInPlace ? kNtfsFirst : c.target;
    ASSERT_TRUE(testrig::Sfdisk(result, "label: dos\nstart=" + std::to_string(first) +
                                            ", size=" + std::to_string(c.newSectors) + ", type=7\n"));
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(result, &report)) << report;
    testrig::TempDir t;
    const std::string volume = VolumeFile(result, first, c.newSectors, t.File("volume"));
    EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
    const std::string boot = testrig::ReadRange(volume, 0, 512);
    EXPECT_LT(zbits::GetLE64(boot.data() + 0x30), (c.newSectors - 1) / 8u) << "$MFT starts past the end";
    if (c.to != To::kInPlace) EXPECT_EQ(zbits::GetLE32(boot.data() + 0x1C), first) << "hidden sectors";
    const auto check = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", volume});
    EXPECT_TRUE(check.ok()) << check.out << check.err;
    // A shrunk volume is marked for a check at the next start: -f reads it.
    const std::string info = RunChecked({"ntfsinfo", "-f", "-m", volume});
    EXPECT_EQ(Field(info, "Volume Size in Clusters: (\\d+)"), (c.newSectors - 1) / 8u);
    {
      CCoreDisks disks;
      disks.AddImage(result);
      disks.Start();
      PartitionRecord r = NtfsRecord(c.newSectors, c.newSectors);
      r.firstSector = first;
      EXPECT_EQ(CheckPartitionFs(&r), 0u) << "the engine's own check, $MFTMirr against $MFT among it";
    }
    const auto& files = manifestOf(c.fixture, c.shape.sectors);
    EXPECT_GT(files.size(), 40u);
    EXPECT_NE(streams[c.fixture].find("user.note"), std::string::npos) << streams[c.fixture];
    EXPECT_EQ(StreamsOf(volume), streams[c.fixture]);
    testrig::TempDir b;
    ASSERT_TRUE(testrig::ExtractVolume(volume, testrig::Fs::kNtfs, b.File("f")));
    EXPECT_EQ(testrig::ManifestDifference(files, testrig::TreeManifest(b.File("f"))), "");
  }
}

}  // namespace

TEST(NtfsRow, ResizesThroughTheCore) {
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("getfattr");
  ZREQUIRE_TOOL("ntfsinfo");
  RunResizeCases({
      {"grow to twice", "fscore-ntfs-disk", kNtfsDisk, 2 * kNtfsDisk.sectors, 0},
      {"shrink by a quarter", "fscore-ntfs-disk", kNtfsDisk, kNtfsDisk.sectors / 4 * 3, 0},
      {"shrink below $MFTMirr", "fscore-ntfs-disk", kNtfsDisk, kNtfsDisk.sectors / 100 * 62, 0},
      {"shrink a volume 95 % full", "fscore-ntfs-full", kNtfsFull, kNtfsFull.sectors / 100 * 98, 0},
      {"shrink below the used space", "fscore-ntfs-disk", kNtfsDisk, kNtfsDisk.sectors / 2, 0x10033},
      {"shrink that moves the first $MFT extent", "fscore-ntfs-disk", kNtfsDisk, kNtfsDisk.sectors / 100 * 62, 0,
       To::kInPlace, kNtfsFirst, MoveMftToTheEnd},
  });
}

TEST(NtfsRow, MovesWithResizesThroughTheCore) {
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("getfattr");
  ZREQUIRE_TOOL("ntfsinfo");
  const std::uint32_t right = kNtfsFirst + kNtfsDisk.sectors / 3;
  RunResizeCases({
      {"move onto the other disk", "fscore-ntfs-disk", kNtfsDisk, kNtfsDisk.sectors, 0, To::kOtherDisk, 4096},
      {"shrink and move to the left over itself", "fscore-ntfs-disk", kNtfsDisk, kNtfsDisk.sectors / 100 * 62, 0,
       To::kSameDisk, 1024},
      {"move to the right over itself and grow", "fscore-ntfs-disk", kNtfsDisk, kNtfsDisk.sectors / 2 * 3, 0,
       To::kSameDisk, right},
      {"grow onto the other disk", "fscore-ntfs-full", kNtfsFull, 3 * kNtfsFull.sectors, 0, To::kOtherDisk, 2048},
      {"shrink below the used space and move", "fscore-ntfs-disk", kNtfsDisk, kNtfsDisk.sectors / 2, 0x10033,
       To::kOtherDisk, 2048},
      {"grow past the other disk's end", "fscore-ntfs-disk", kNtfsDisk, 2 * kNtfsDisk.sectors, 0x1001C,
       To::kOtherDisk, static_cast<std::uint32_t>(kNtfsDiskBytes / 512) - kNtfsDisk.sectors},
  });
}

TEST(NtfsRow, GrowScansTheAddedSectorsAndKeepsBadOnesOutOfUse) {
  ZREQUIRE_TOOL("ntfscluster");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
  ASSERT_FALSE(image.empty());
  const std::uint32_t newSectors = 2 * kNtfsDisk.sectors;
  // A bad sector in each of two clusters of the added area.
  const std::uint64_t bad[] = {12000, 15000};
  {
    CCoreDisks disks;
    auto faulty = disks.AddImage(image, true);
    for (const std::uint64_t c : bad) faulty->AddBadSector(kNtfsFirst + c * 8 + 3);
    disks.Start();
    PartitionRecord r = NtfsRecord(newSectors, newSectors);
    r.flagsA = 0x20;  // surface test of the added area
    EXPECT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
  }
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(kNtfsFirst) +
                                         ", size=" + std::to_string(newSectors) + ", type=7\n"));
  testrig::TempDir t;
  const std::string volume = VolumeFile(image, kNtfsFirst, newSectors, t.File("volume"));
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
  // The two clusters belong to $BadClus and to nothing else of the added area.
  const std::string owners = RunChecked({"ntfscluster", "-f", "-c", std::to_string(bad[0]) + "-" + std::to_string(bad[1]), volume});
  std::set<std::string> inodes;
  std::istringstream lines(owners);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Inode ", 0) == 0 && line.find("extent of") == std::string::npos) inodes.insert(line);
  ASSERT_EQ(inodes.size(), 1u) << owners;
  EXPECT_NE(inodes.begin()->find("$BadClus"), std::string::npos) << owners;
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    CNtfsVolume* v = nullptr;
    ASSERT_EQ(NtfsCreateVolume(0x80, kNtfsFirst, newSectors, 0, &v), 0u);
    ASSERT_EQ(v->LoadMft(true, true), 0u);
    ASSERT_EQ(v->LoadBadClusters(true), 0u);
    for (const std::uint64_t c : bad) EXPECT_TRUE(v->badClusterRuns.Intersects(CUInt64::FromValue(c), CUInt64(1u))) << c;
    delete v;
  }
}

TEST(NtfsRow, LabelsAreWrittenIntoVolumeAndReadByNtfsinfo) {
  ZREQUIRE_TOOL("ntfsinfo");
  struct Case {
    std::string label;
    int expected;
  };
  const Case cases[] = {
      {"NEW LABEL", 0},
      {"", 0},
      {"Ωmega café", 0},
      {std::string(128, 'L'), 0},
      {std::string(129, 'L'), 0x10022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label.size());
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
    ASSERT_FALSE(image.empty());
    const std::string before = testrig::Sha256(image);
    {
      CCoreDisks disks;
      disks.AddImage(image);
      disks.Start();
      PartitionRecord r = NtfsRecord(kNtfsDisk.sectors, kNtfsDisk.sectors);
      EXPECT_EQ(SetPartitionLabel(&r, c.label.c_str()), c.expected);
    }
    if (c.expected != 0) {
      EXPECT_EQ(testrig::Sha256(image), before) << "a refused label was written";
      continue;
    }
    const std::string volume = VolumeFile(image, kNtfsFirst, kNtfsDisk.sectors, dir.File("volume"));
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
    const std::string info = RunChecked({"ntfsinfo", "-m", volume});
    const std::size_t at = info.find("Volume Name: ");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_EQ(info.substr(at + 13, info.find('\n', at) - at - 13), c.label);
  }
}

TEST(NtfsRow, MovesThroughTheCoreKeepEveryFile) {
  // The mover copies the used clusters the NTFS row names, in the direction
  // that never overwrites a sector before it was read.
  struct Case {
    const char* what;
    bool otherDisk;
    std::uint32_t target;
  };
  const Case cases[] = {
      {"to the left, overlapping itself", false, 1024},
      {"to the right, overlapping itself", false, kNtfsFirst + kNtfsDisk.sectors / 3},
      {"onto another disk", true, kNtfsFirst},
  };
  RegisterFsCore();
  testrig::TempDir base;
  const std::string original = testrig::PrivateCopy("fscore-ntfs-disk", base);
  ASSERT_TRUE(testrig::ExtractVolume(original, testrig::Fs::kNtfs, base.File("f"), std::uint64_t{kNtfsFirst} * 512));
  const auto files = testrig::TreeManifest(base.File("f"));
  ASSERT_GT(files.size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
    ASSERT_FALSE(image.empty());
    const std::string other = dir.File("other.img");
    testrig::MakeImage(other, kNtfsDiskBytes);
    {
      CCoreDisks disks;
      disks.AddImage(image);
      disks.AddImage(other);
      disks.Start();
      SectorMoveJob job{};
      job.sourceDisk = 0x80;
      job.targetDisk = c.otherDisk ? 0x81 : 0x80;
      job.sourceFirstSector = kNtfsFirst;
      job.targetFirstSector = c.target;
      job.sectorCount = kNtfsDisk.sectors;
      job.hiddenSectors = c.target;
      EXPECT_EQ(MovePartition(reinterpret_cast<const std::uint8_t*>(&job)), 0u);
    }
    const std::string& moved = c.otherDisk ? other : image;
    ASSERT_TRUE(testrig::Sfdisk(moved, "label: dos\nstart=" + std::to_string(c.target) + ", size=" +
                                           std::to_string(kNtfsDisk.sectors) + ", type=7\n"));
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(moved, &report)) << report;
    const std::string volume = VolumeFile(moved, c.target, kNtfsDisk.sectors, dir.File("volume"));
    EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
    {
      CCoreDisks disks;
      disks.AddImage(moved);
      disks.Start();
      PartitionRecord r = NtfsRecord(kNtfsDisk.sectors, kNtfsDisk.sectors);
      r.firstSector = c.target;
      EXPECT_EQ(CheckPartitionFs(&r), 0u);
    }
    ASSERT_TRUE(testrig::ExtractVolume(volume, testrig::Fs::kNtfs, dir.File("f")));
    EXPECT_EQ(testrig::ManifestDifference(files, testrig::TreeManifest(dir.File("f"))), "");
  }
  UnregisterFsCore();
}

TEST(NtfsRow, JobsNotBuiltYetAnswerNotSupportedAndWriteNothing) {
  struct Case {
    const char* what;
    const char* fixture;
    std::uint32_t first, sectors;
    std::uint8_t fsKind, sectorsPerCluster;
    bool defragment;
  };
  const Case cases[] = {
      {"defragmentation", "fscore-ntfs-disk", kNtfsFirst, kNtfsDisk.sectors, fscore::kFsNtfs, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy(c.fixture, dir);
    ASSERT_FALSE(image.empty());
    const std::string before = testrig::Sha256(image);
    {
      CCoreDisks disks;
      disks.AddImage(image);
      disks.Start();
      PartitionRecord r = NtfsRecord(c.sectors, c.sectors);
      r.firstSector = c.first;
      r.fsKind = c.fsKind;
      r.sectorsPerCluster = c.sectorsPerCluster;
      if (c.defragment)
        EXPECT_EQ(DefragmentPartitionFs(&r, nullptr, false), zerr::kInvalidOpcode);
      else
        EXPECT_EQ(ResizePartitionFs(&r, nullptr, nullptr), zerr::kInvalidOpcode);
      EXPECT_FALSE(RestartIsPending());
    }
    EXPECT_EQ(testrig::Sha256(image), before) << "a job that is not offered wrote";
  }
}

// Larger clusters take the data of runs that do not start on a new
// cluster into free space beside the old volume: a volume without room for
// it is refused before anything is written, with nothing left pending.
TEST(NtfsRow, ClusterGrowthWithoutRoomIsRefusedUntouched) {
  RegisterFsCore();
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
  ASSERT_FALSE(image.empty());
  const std::string before = testrig::Sha256(image);
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = NtfsRecord(kNtfsDisk.sectors, kNtfsDisk.sectors);
    r.sectorsPerCluster = 128;
    EXPECT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0x10033u);
    EXPECT_FALSE(RestartIsPending());
  }
  EXPECT_EQ(testrig::Sha256(image), before);
  UnregisterFsCore();
}
