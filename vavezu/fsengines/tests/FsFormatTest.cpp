// FAT formats through the core's entry point at the sizes of the layout
// table and at the cluster counts where the type changes: fsck.fat accepts
// each, sleuthkit agrees on the type, a read-only FUSE mount serves a file
// put in with mtools. Labels round-trip with fatlabel; bad sectors found by
// the surface test become bad clusters, or move the tables behind them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsFormat.h"
#include "vavezu/fsengines/FsLabels.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace {

using testrig::Fs;

constexpr std::uint32_t kFormatFirst = 2048;

struct FormatCase {
  const char* name;
  std::uint32_t sectors;
  std::uint8_t requested;     // type asked for
  std::uint8_t spc;           // 0: the core's defaults
  std::uint8_t type;          // type made
  std::uint8_t partType;
};

std::string Tool(const std::vector<std::string>& argv, bool mustPass = true) {
  const testrig::RunResult r = testrig::RunTool(argv, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  if (mustPass) EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.out << r.err;
  return r.out + r.err;
}

class FormatOnImage : public ::testing::Test {
 protected:
  void Make(std::uint32_t sectors) {
    m_sectors = sectors;
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, (std::uint64_t{kFormatFirst} + sectors) * 512);
  }
  void Start(bool faulty = false) {
    m_faulty = m_disks.AddImage(m_image, faulty);
    m_disks.Start();
  }
  PartitionRecord Record(std::uint8_t partType, std::uint8_t type) const {
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = partType;
    r.firstSector = kFormatFirst;
    r.hiddenSectors = kFormatFirst;
    r.sectorCount = m_sectors;
    r.maxSectorCount = m_sectors;
    r.fsKind = type;
    return r;
  }
  // The volume as a file of its own, for the tools that take no offset.
  std::string Volume() { return corefix::VolumeFile(m_image, kFormatFirst, m_sectors, m_dir.File("vol.img")); }
  testrig::TempDir m_dir;
  std::string m_image;
  std::uint32_t m_sectors = 0;
  CCoreDisks m_disks;
  std::shared_ptr<bio::CFaultyDisk> m_faulty;
};

class FatFormats : public FormatOnImage, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FatFormats, CheckerAcceptsAndAFuseMountReadsAFile) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("fsstat");
  ZREQUIRE_TOOL("fusefat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const FormatCase& c = GetParam();
  Make(c.sectors);
  Start();
  PartitionRecord r = Record(c.partType, c.requested);
  if (c.spc) {
    r.sectorsPerCluster = c.spc;
    r.fatCount = 2;
    r.reservedSectors = c.requested == 2 ? 32 : 1;
    r.rootEntries = c.requested == 2 ? 0 : 512;
  } else {
    ASSERT_EQ(QueryFsParams(&r, 1), 0u);
  }
  std::memcpy(r.label, "NEWVOL     ", 11);
  const std::uint32_t result = FormatPartition(&r);
  ASSERT_EQ(result & 0xFF, 0u) << result;
  EXPECT_EQ(result >> 8, c.type);
  CloseBlockDevices();

  const std::string volume = Volume();
  const std::string fsck = Tool({"fsck.fat", "-n", volume});
  testrig::RegexGroups m;
  ASSERT_TRUE(testrig::RegexSearch(fsck, "(\\d+)/(\\d+) clusters", &m)) << fsck;
  const std::uint32_t clusters = std::stoul(m[2]);
  // The count that makes the type, as every reader decides it.
  if (c.type == 1) EXPECT_LT(clusters, 4085u);
  if (c.type == 0) EXPECT_TRUE(clusters >= 4085 && clusters < 65525) << clusters;
  if (c.type == 2) EXPECT_GE(clusters, 65525u);
  // The volume has the serial number of its format, in its backup boot
  // sector too.
  const std::uint64_t serialAt = c.type == 2 ? 67 : 39;
  const std::string serial = testrig::ReadRange(volume, serialAt, 4);
  EXPECT_NE(serial, std::string(4, '\0'));
  if (c.type == 2) {
    EXPECT_EQ(testrig::ReadRange(volume, 6 * 512 + serialAt, 4), serial);
  }
  const std::string stat = Tool({"fsstat", volume});
  EXPECT_NE(stat.find(c.type == 1 ? "FAT12" : c.type == 0 ? "FAT16" : "FAT32"), std::string::npos) << stat;
  EXPECT_NE(Tool({"fatlabel", volume}).find("NEWVOL"), std::string::npos);
  // A file put in by mtools reads back through a read-only mount.
  testrig::WriteFile(m_dir.File("in/NOTE.TXT"), "formatted by the core\n");
  Tool({"mcopy", "-i", volume, m_dir.File("in/NOTE.TXT"), "::/NOTE.TXT"});
  const std::string mnt = m_dir.File("mnt");
  ::mkdir(mnt.c_str(), 0700);
  ASSERT_TRUE(testrig::RunTool({"fusefat", "-o", "ro", volume, mnt}).ok());
  const std::string note = testrig::ReadFile(mnt + "/NOTE.TXT");
  testrig::RunTool({"fusermount", "-u", mnt});
  EXPECT_EQ(note, "formatted by the core\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FatFormats,
    ::testing::Values(FormatCase{"fat12_16000", 16000, 0, 0, 1, 0x01}, FormatCase{"fat16_40000", 40000, 0, 0, 0, 0x06},
                      FormatCase{"fat16_1g", 2097152, 0, 0, 0, 0x06}, FormatCase{"fat32_600000", 600000, 2, 0, 2, 0x0C},
                      // FAT16's larger table would leave fewer than 4,085
                      // clusters: FAT12 with a table larger than it needs.
                      FormatCase{"fat12_bound", 16397, 1, 4, 1, 0x01},
                      FormatCase{"fat16_bound", 262645, 0, 4, 0, 0x06},
                      // FAT32 with 512-byte clusters, as mkfs.fat makes it.
                      FormatCase{"fat32_100m", 204800, 2, 1, 2, 0x0C}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FormatOnImage, LabelsRoundTripWithFatlabel) {
  ZREQUIRE_TOOL("fatlabel");
  ZREQUIRE_TOOL("fsck.fat");
  for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{2}}) {
    SCOPED_TRACE(int{type});
    m_disks.Clear();
    Make(type == 2 ? 600000 : 40000);
    Start();
    PartitionRecord r = Record(type == 2 ? 0x0C : 0x06, type);
    ASSERT_EQ(QueryFsParams(&r, 1), 0u);
    std::memcpy(r.label, "FIRST      ", 11);
    ASSERT_EQ(FormatPartition(&r) & 0xFF, 0u);
    ASSERT_EQ(SetPartitionLabel(&r, "RELABELED"), 0);
    CloseBlockDevices();
    std::string volume = Volume();
    EXPECT_NE(Tool({"fatlabel", volume}).find("RELABELED"), std::string::npos);
    Tool({"fsck.fat", "-n", volume});
    // What fatlabel writes, the core reads.
    Tool({"fatlabel", volume, "FROMTOOL"});
    testrig::CopyRange(volume, 0, m_image, std::uint64_t{kFormatFirst} * 512, std::uint64_t{m_sectors} * 512);
    m_disks.Clear();
    Start();
    PartitionRecord info = Record(r.typeId, 0);
    info.flagsA = 0x10;
    ASSERT_EQ(GetPartitionFsInfo(&info), 0u);
    EXPECT_EQ(std::string(info.label, strnlen(info.label, 11)), "FROMTOOL");
    // An empty label removes it from both places.
    ASSERT_EQ(SetPartitionLabel(&r, ""), 0);
    CloseBlockDevices();
    volume = Volume();
    EXPECT_EQ(Tool({"fatlabel", volume}).find("FROMTOOL"), std::string::npos);
    Tool({"fsck.fat", "-n", volume});
  }
}

// ext2/ext3 keep their label in the superblock: up to 15 bytes; a volume
// with features the core does not know (ext4's checksums) is not written.
TEST_F(FormatOnImage, Ext2LabelsRoundTripWithE2label) {
  ZREQUIRE_TOOL("mke2fs");
  ZREQUIRE_TOOL("e2label");
  ZREQUIRE_TOOL("e2fsck");
  for (const char* kind : {"ext2", "ext4"}) {
    SCOPED_TRACE(kind);
    m_disks.Clear();
    Make(32768);
    const std::string volume = m_dir.File("ext.img");
    testrig::MakeImage(volume, 32768 * 512);
    Tool({"mke2fs", "-q", "-F", "-t", kind, "-L", "before", volume});
    testrig::CopyRange(volume, 0, m_image, std::uint64_t{kFormatFirst} * 512, 32768 * 512);
    Start();
    PartitionRecord r = Record(0x83, 5);
    const bool ext4 = std::string(kind) == "ext4";
    const int code = SetPartitionLabel(&r, "a-label-of-twenty-ch");
    CloseBlockDevices();
    const std::string after = Volume();
    if (ext4) {
      // Not ours to write: refused, and the volume keeps its label.
      EXPECT_NE(code, 0);
      EXPECT_EQ(Tool({"e2label", after}), "before\n");
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(Tool({"e2label", after}), "a-label-of-twen\n");
      Tool({"e2fsck", "-fn", after});
    }
  }
}

// The FAT16 entry of a cluster in the first table of the extracted volume.
std::uint32_t Fat16Entry(const std::string& volume, std::uint32_t reserved, std::uint32_t cluster) {
  const std::string e = testrig::ReadRange(volume, std::uint64_t{reserved} * 512 + cluster * 2, 2);
  return zbits::GetLE16(e.data());
}

TEST_F(FormatOnImage, BadSectorsBecomeBadClustersOrMoveTheTables) {
  ZREQUIRE_TOOL("fsck.fat");
  Make(40000);
  Start(true);
  PartitionRecord r = Record(0x06, 0);
  ASSERT_EQ(QueryFsParams(&r, 1), 0u);
  r.flagsA |= 0x20;  // surface-test the new volume
  // One sector of a FAT and one of the clusters, counted in the partition.
  const std::uint32_t inFat = 5, inData = 30000;
  m_faulty->AddBadSector(kFormatFirst + inFat);
  m_faulty->AddBadSector(kFormatFirst + inData);
  const std::uint32_t result = FormatPartition(&r);
  ASSERT_EQ(result & 0xFF, 0u) << result;
  CloseBlockDevices();
  const std::string volume = Volume();
  Tool({"fsck.fat", "-n", volume});
  const std::string boot = testrig::ReadRange(volume, 0, 512);
  const std::uint32_t reserved = zbits::GetLE16(boot.data() + 14);
  const std::uint32_t spc = static_cast<std::uint8_t>(boot[13]);
  const std::uint32_t fat = zbits::GetLE16(boot.data() + 22);
  const std::uint32_t rootEntries = zbits::GetLE16(boot.data() + 17);
  // The tables lie behind the bad sector.
  EXPECT_GT(reserved, inFat);
  const std::uint32_t data = reserved + 2 * fat + rootEntries / 16;
  EXPECT_EQ(Fat16Entry(volume, reserved, (inData - data) / spc + 2), 0xFFF7u);

  // A bad first sector leaves no volume.
  m_disks.Clear();
  Start(true);
  m_faulty->AddBadSector(kFormatFirst);
  r.flagsA |= 0x20;
  EXPECT_EQ(FormatPartition(&r) & 0xFF, 16u);
}

TEST_F(FormatOnImage, RefusedLayouts) {
  Make(600000);
  Start();
  PartitionRecord r = Record(0x0C, 2);
  ASSERT_EQ(QueryFsParams(&r, 1), 0u);
  // A FAT32 boot area shorter than 32 sectors.
  PartitionRecord small = r;
  small.reservedSectors = 16;
  EXPECT_EQ(FormatPartition(&small) & 0xFF, 14u);
  // FAT16 asked for where only FAT32 fits, and the user declines FAT32.
  PartitionRecord declined = r;
  declined.fsKind = 0;
  declined.flagsA &= static_cast<std::uint8_t>(~0x08);
  declined.reservedSectors = 1;
  declined.rootEntries = 512;
  declined.sectorsPerCluster = 4;
  EXPECT_EQ(FormatPartition(&declined) & 0xFF, 129u);
  // FAT32 asked for with clusters too large for FAT32 to count (FAT16
  // would): refused, not formatted as FAT16.
  PartitionRecord large = r;
  large.sectorsPerCluster = 16;
  EXPECT_EQ(FormatPartition(&large) & 0xFF, 5u);
  EXPECT_EQ(testrig::ReadRange(m_image, std::uint64_t{kFormatFirst} * 512, 512), std::string(512, '\0'));
  // Clusters of 3 sectors.
  PartitionRecord odd = r;
  odd.sectorsPerCluster = 3;
  EXPECT_EQ(FormatPartition(&odd) & 0xFF, 5u);
}

}  // namespace

namespace {

// The boot code the core puts into a boot sector keeps its parameter block;
// an NTFS volume keeps its name, by which it is known.
TEST(BootTemplate, OwnCodeKeepsTheParameterBlock) {
  DriveParams drive{};
  std::uint8_t boot[512];
  for (int i = 0; i < 512; ++i) boot[i] = static_cast<std::uint8_t>(i);
  // One reserved sector: no room for the second FAT32 sector.
  boot[14] = 1, boot[15] = 0;
  ASSERT_EQ(ApplyBootTemplate(boot, drive, 63, 2, 6), 0u);
  EXPECT_EQ(std::memcmp(boot, kFatBootSector, 11), 0);
  for (int i = 11; i < 90; ++i) ASSERT_EQ(boot[i], i == 14 ? 1 : i == 15 ? 0 : i) << i;
  EXPECT_EQ(std::memcmp(boot + 90, bootcode::kFat32Code, 225 - 90), 0) << "the FAT32 code";
  EXPECT_EQ(boot[509], 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(boot + 225),
               "Can not load Windows 2000 from FAT32 partition!\n\rInsert boot diskette and press any key ...\n\r");
  std::uint8_t ntfs[512] = {};
  std::memcpy(ntfs + 3, "NTFS    ", 8);
  ntfs[80] = 0x77;
  ASSERT_EQ(ApplyBootTemplate(ntfs, drive, 63, 4, 0), 0u);
  EXPECT_EQ(std::memcmp(ntfs + 3, "NTFS    ", 8), 0);
  EXPECT_EQ(ntfs[0], 0xEB);
  EXPECT_EQ(ntfs[509], 0);
  EXPECT_EQ(ApplyBootTemplate(ntfs, drive, 63, 5, 0), 18u);
  EXPECT_EQ(ApplyBootTemplate(ntfs, drive, 63, 0, 7), 18u);
  // The built-in sector itself: a jump to its code at 90 and the signature.
  EXPECT_EQ(kFatBootSector[0], 0xEB);
  EXPECT_EQ(kFatBootSector[1], 90 - 2);
  EXPECT_EQ(kFatBootSector[510], 0x55);
  EXPECT_EQ(kFatBootSector[511], 0xAA);
}

}  // namespace
