// The core's identification of FAT volumes made by mkfs.fat (shared images),
// at the cluster counts where the type changes and at ordinary sizes with
// files: type, size
// and free space as fsck.fat and sleuthkit's fsstat report them, the label,
// and the used-block map against blkls. Crafted boot sectors that must be
// refused or told apart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/FatRecords.h"
#include "engine/model/FsProbe.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/core/FsVolume.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace {

using testrig::Fs;

using corefix::FatCase;
using corefix::FatCases;

std::string Checked(const std::vector<std::string>& argv) {
  const testrig::RunResult r = testrig::RunTool(argv);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.err << r.out;
  return r.out;
}

class FatProbe : public ::testing::TestWithParam<std::size_t> {
 protected:
  static std::string Image(const FatCase& c) { return testrig::SharedImage("fscore-fat-bounds") + "/" + c.name + ".img"; }
};

TEST_P(FatProbe, InfoAndUsedMapAgreeWithTheCheckers) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("fsstat");
  ZREQUIRE_TOOL("blkls");
  const FatCase& c = FatCases()[GetParam()];
  SCOPED_TRACE(c.name);
  const std::string image = Image(c);
  const std::uint32_t total = c.patchTotal ? c.patchTotal : c.sectors;

  // What the real tools see.
  testrig::RegexGroups m;
  const std::string fsck = Checked({"fsck.fat", "-n", image});
  ASSERT_TRUE(testrig::RegexSearch(fsck, "(\\d+)/(\\d+) clusters", &m)) << fsck;
  const std::uint32_t usedClusters = std::stoul(m[1]), clusters = std::stoul(m[2]);
  if (c.clusters) ASSERT_EQ(clusters, c.clusters) << "the fixture is not at its bound";
  const std::string stat = Checked({"fsstat", image});
  ASSERT_TRUE(testrig::RegexSearch(stat, "File System Type: (FAT\\d+)", &m));
  const std::string typeName = m[1];
  ASSERT_TRUE(testrig::RegexSearch(stat, "Total Cluster Range: 2 - (\\d+)", &m));
  EXPECT_EQ(std::stoul(m[1]) - 1, clusters);
  ASSERT_TRUE(testrig::RegexSearch(stat, "Cluster Size: (\\d+)", &m));
  const std::uint32_t spc = std::stoul(m[1]) / 512;
  ASSERT_TRUE(testrig::RegexSearch(stat, "Total Range: 0 - (\\d+)", &m));
  const std::uint32_t fsTotal = std::stoul(m[1]) + 1;

  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = c.partType;
  r.sectorCount = total;
  r.maxSectorCount = total;
  r.flagsA = 0x10;  // identify in full
  ASSERT_EQ(GetPartitionFsInfo(&r), 0u);
  EXPECT_EQ(r.fsKind, c.type);
  EXPECT_EQ(typeName, r.fsKind == 1 ? "FAT12" : r.fsKind == 0 ? "FAT16" : "FAT32");
  EXPECT_EQ(r.typeId, c.partType);
  EXPECT_EQ(r.fsSectors, fsTotal);
  EXPECT_EQ(r.sectorsPerCluster, spc);
  EXPECT_EQ(r.usedSectors, total - (clusters - usedClusters) * spc);
  EXPECT_EQ(std::string(r.label, strnlen(r.label, 11)), c.label);
  EXPECT_EQ(r.flagsA & 0x10, 0);

  // The used-block map, sector by sector, against sleuthkit's list of
  // allocated sectors, over the volume's sectors up to its last cluster.
  std::uint32_t firstData = 0, blocks = 0;
  const std::uint8_t* bitmap = nullptr;
  FsVolumeInfo* info = nullptr;
  ASSERT_EQ(GetUsedBlockMap(nullptr, &r, &firstData, &bitmap, &blocks, &info, 0), 0);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(blocks, clusters);
  std::set<std::uint64_t> allocated;
  std::istringstream list(Checked({"blkls", "-a", "-l", image}));
  for (std::string line; std::getline(list, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) allocated.insert(std::stoull(line));
  std::uint64_t differ = 0;
  for (std::uint64_t s = 0; s < firstData + std::uint64_t{blocks} * spc; ++s) {
    const bool ours = s < firstData || (bitmap[(s - firstData) / spc / 8] >> ((s - firstData) / spc % 8) & 1);
    differ += ours != (allocated.count(s) == 1);
  }
  EXPECT_EQ(differ, 0u);
  // The mover's per-sector answers are the same map.
  for (std::uint64_t s = firstData; s < firstData + std::uint64_t{blocks} * spc; s += spc) {
    const bool bit = bitmap[(s - firstData) / spc / 8] >> ((s - firstData) / spc % 8) & 1;
    if (FsIsBlockUsed(*info, static_cast<std::uint32_t>(s), firstData) != bit) ++differ;
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_EQ(CloseFsVolume(info), 0);
}

INSTANTIATE_TEST_SUITE_P(Images, FatProbe, ::testing::Range<std::size_t>(0, 7),
                         [](const auto& info) { return std::string(FatCases()[info.param].name); });

// A memory disk whose first sector is a crafted boot sector.
class CraftedBoot : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSectors = 8192;
  void Serve(const std::uint8_t* boot) {
    m_mem = std::make_shared<bio::CMemoryDisk>(kSectors);
    m_mem->Poke(0, boot, 512);
    m_disks.AddDevice(m_mem);
    m_disks.Start();
    ASSERT_EQ(GetDriveParameters(0x80, &m_drive, 0), 0u);
  }
  // A FAT16 boot sector of 8,192 sectors, 4 sectors per cluster.
  static void Fat16(std::uint8_t* b) {
    std::memset(b, 0, 512);
    FatBpb bs{};
    bs.jump[0] = 0xEB;
    std::memcpy(bs.oemName, "mkfs.fat", 8);
    bs.bytesPerSector = 512;
    bs.sectorsPerCluster = 4;
    bs.reservedSectors = 1;
    bs.fatCount = 2;
    bs.rootEntries = 512;
    bs.totalSectors16 = kSectors;
    bs.media = 0xF8;
    bs.fatSectors16 = 8;
    ASSERT_TRUE(StoreRecord(bs, b, 512));
    b[38] = 0x29;
    b[510] = 0x55;
    b[511] = 0xAA;
  }
  std::shared_ptr<bio::CMemoryDisk> m_mem;
  CCoreDisks m_disks;
  DriveParams m_drive{};
};

TEST_F(CraftedBoot, BootSectorsThatAreToldApartOrRefused) {
  struct Case {
    const char* what;
    void (*edit)(std::uint8_t*);
    std::uint32_t code;
    std::uint8_t type;
  };
  static const Case cases[] = {
      // The type follows from the cluster count, not the type text.
      {"FAT16 text, FAT12 count", [](std::uint8_t*) {}, 0, 1},
      {"FAT16 count", [](std::uint8_t* b) { b[13] = 1; b[22] = 32; }, 0, 0},
      // Removable media carry 0xF0: still FAT, not tried as ext2 or ReiserFS.
      {"media 0xF0", [](std::uint8_t* b) { b[21] = 0xF0; }, 0, 1},
      {"no FAT media byte", [](std::uint8_t* b) { b[21] = 0x00; }, 3, 0},
      {"a FAT too small for 16-bit entries", [](std::uint8_t* b) { b[22] = 4; }, 4, 0},
      {"three sectors per cluster", [](std::uint8_t* b) { b[13] = 3; }, 4, 0},
      {"more sectors than the disk", [](std::uint8_t* b) { b[19] = 0xFF; b[20] = 0xFF; }, 4, 0},
      {"FAT32 layout with a root region",
       [](std::uint8_t* b) { b[22] = b[23] = 0; b[36] = 64; }, 4, 0},
      // A lost signature leaves a FAT by its parameter block, as the kernel
      // and fsck.fat read it; without a FAT media byte as well it is none.
      {"no signature", [](std::uint8_t* b) { b[510] = 0; }, 0, 1},
      {"no signature, no FAT media byte", [](std::uint8_t* b) { b[510] = 0; b[21] = 0x00; }, 3, 0},
      // An NTFS name in lower case is still NTFS; these fields make no NTFS.
      {"ntfs name", [](std::uint8_t* b) { std::memcpy(b + 3, "ntfs    ", 8); }, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t boot[512];
    Fat16(boot);
    c.edit(boot);
    m_disks.Clear();
    Serve(boot);
    FsVolumeInfo info{};
    EXPECT_EQ(ProbeFileSystem(0, &m_drive, 0, &info), c.code);
    if (c.code == 0) EXPECT_EQ(info.fsType, c.type);
    CloseFsContext(&info);
  }
}

// A FAT that cannot be read tells nothing of its clusters: they count as
// used, so a copy takes them along and a wipe leaves them.
TEST_F(CraftedBoot, ClustersOfAnUnreadableTableAreUsed) {
  std::uint8_t boot[512];
  Fat16(boot);
  boot[13] = 1;
  boot[22] = 32;  // a FAT16 count: 8,095 clusters of one sector
  m_disks.Clear();
  const auto d = m_disks.AddFaultyMemory(kSectors);
  d.mem->Poke(0, boot, 512);
  m_disks.Start();
  SectorMoveJob job{};
  job.sourceDisk = job.targetDisk = 0x80;
  job.sectorCount = kSectors;
  FsVolumeInfo info{};
  DriveParams drive{};
  ASSERT_EQ(OpenFsVolume(job, &info, &drive), 0u);
  const std::uint32_t data = FsFirstDataSector(info);
  EXPECT_FALSE(FsIsBlockUsed(info, data + 6000, data));  // a free cluster
  CloseFsContext(&info);
  // The same cluster once a sector of the FAT cannot be read.
  d.faulty->AddBadSector(1 + 20);
  ASSERT_EQ(OpenFsVolume(job, &info, &drive), 0u);
  EXPECT_TRUE(FsIsBlockUsed(info, data + 6000, data));
  CloseFsContext(&info);
}

// NTFS keeps its cluster size in byte 13; values above 0x80 (a negative
// power of two some writers use) are refused by every reader of ours in one
// place, before any shift by them.
TEST_F(CraftedBoot, NtfsClusterSizeBytesAbove128AreRefused) {
  for (unsigned code : {0x81u, 0x90u, 0xC0u, 0xF4u, 0xFFu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(NtfsClusterSectors(static_cast<std::uint8_t>(code)), 0u);
    std::uint8_t boot[512] = {};
    boot[0] = 0xEB;
    boot[1] = 0x52;
    boot[2] = 0x90;
    std::memcpy(boot + 3, "NTFS    ", 8);
    boot[11] = 0x00;
    boot[12] = 0x02;
    boot[13] = static_cast<std::uint8_t>(code);
    boot[21] = 0xF8;
    zbits::PutLE64(boot + 40, kSectors - 1);
    zbits::PutLE64(boot + 48, 4);
    boot[64] = 0xF6;
    boot[510] = 0x55;
    boot[511] = 0xAA;
    m_disks.Clear();
    Serve(boot);
    FsVolumeInfo info{};
    EXPECT_NE(ProbeFileSystem(0, &m_drive, fscore::kProbeCount, &info), 0u);
    CloseFsContext(&info);
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = 0x07;
    r.sectorCount = kSectors;
    FsVolumeInfo* out = nullptr;
    EXPECT_NE(GetUsedBlockMap(nullptr, &r, nullptr, nullptr, nullptr, &out, 0), 0);
    EXPECT_EQ(out, nullptr);
  }
  for (unsigned code : {1u, 2u, 8u, 128u}) EXPECT_EQ(NtfsClusterSectors(static_cast<std::uint8_t>(code)), code);
  EXPECT_EQ(NtfsClusterSectors(3), 0u);
  EXPECT_EQ(NtfsClusterSectors(0), 0u);
}

}  // namespace
