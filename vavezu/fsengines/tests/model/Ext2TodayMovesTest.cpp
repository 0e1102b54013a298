// ext2/ext3 volumes as today's mke2fs makes them (256-byte inodes, attribute
// blocks shared by files, the resize inode, a hashed folder of up to 20,000
// entries), moved to another place of their disk and grown or shrunk there
// in one request through the engine's entry point: the table names the new
// place and size, e2fsck -fn passes, the volume fills its partition, and
// every file, every attribute and every name of the hashed folder is where
// it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "vavezu/fsengines/ext2/tests/Ext2Checks.h"
#include "vavezu/fsengines/ext2/tests/Ext2Fixtures.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

using namespace modeljobs;

namespace {

struct MoveCase {
  const char* name;
  const char* fixture;
  std::uint32_t first, sectors;  // the partition's new place and size
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

const ext2fix::ModernCase& Today(const std::string& fixture) {
  for (const ext2fix::ModernCase& c : ext2fix::ModernCases())
    if (fixture == c.fixture) return c;
  ADD_FAILURE() << fixture;
  return ext2fix::ModernCases().front();
}

class Ext2TodayMoves : public CoreEngineTest, public ::testing::WithParamInterface<MoveCase> {
 protected:
  // A private copy of a fixture's disk whose partition is the volume (the
  // fixture's leaves room behind the volume for the engine's own grows),
  // with every file and attribute of the volume noted.
  void StartFrom(const ext2fix::ModernCase& v) {
    m_image = testrig::PrivateCopy(v.fixture, m_dir, "disk.img");
    ASSERT_FALSE(m_image.empty());
    const PartSpan old{ext2fix::kVolumeFirst, ext2fix::kModernSectors, "83"};
    ASSERT_TRUE(testrig::Sfdisk(m_image, "label: dos\nstart=" + std::to_string(old.start) +
                                             ", size=" + std::to_string(old.sectors) + ", type=83\n"));
    const std::string before = m_dir.File("before.vol");
    testrig::ExtractPartition(m_image, old, before);
    m_files = ext2fix::RdumpManifest(before, m_dir.File("tree"));
    ASSERT_GT(m_files.size(), ext2fix::EntriesOf(v));
    m_attributes = ext2fix::AttributeListing(before, m_dir.File("ea.cmd"));
    ASSERT_NE(m_attributes.find("user.same"), std::string::npos);
  }
  // The volume of a partition passes e2fsck -fn, fills the partition and
  // holds every file, attribute and hashed folder's name it held.
  void ExpectWhole(const std::string& image, const PartSpan& p, const ext2fix::ModernCase& v) {
    const std::string after = m_dir.File("after.vol");
    testrig::ExtractPartition(image, p, after);
    const testrig::RunResult fsck = testrig::RunTool({"e2fsck", "-fn", after});
    EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
    EXPECT_EQ(ext2fix::BlockCountOf(after), p.sectors / (v.blockSize / 512));
    EXPECT_EQ(testrig::ManifestDifference(ext2fix::RdumpManifest(after, m_dir.File("tree")), m_files), "");
    EXPECT_EQ(ext2fix::AttributeListing(after, m_dir.File("ea.cmd")), m_attributes);
    ext2fix::ExpectIndexWalked(after, v);
  }

  std::string m_image;
  std::map<std::string, std::string> m_files;
  std::string m_attributes;
};

}  // namespace

TEST_P(Ext2TodayMoves, TheMovedVolumeFillsItsPartitionAndKeepsEveryFileAndAttribute) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const MoveCase& c = GetParam();
  const ext2fix::ModernCase& v = Today(c.fixture);
  ASSERT_NO_FATAL_FAILURE(StartFrom(v));
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(MoveResize(step, 1, c.first, c.sectors), 0u);
  ASSERT_EQ(Apply(step), 0u);

  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].start, c.first);
  EXPECT_EQ(now[0].sectors, c.sectors);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  ExpectWhole(m_image, now[0], v);
}

// Moved up and grown past its old end (the new place overlaps the old);
// moved up and shrunk to two groups and a short third, which moves the last
// groups' inodes, blocks and attribute blocks; a volume of 4 KiB blocks
// moved by less than its own size; 128-byte inodes, no resize inode, no
// hashed folders.
INSTANTIATE_TEST_SUITE_P(
    Mke2fs, Ext2TodayMoves,
    ::testing::Values(MoveCase{"MovedAndGrownExt3", "ext3-today", 20480, 90000},
                      MoveCase{"MovedAndShrunkExt2", "ext2-today", 40960, 40000},
                      MoveCase{"MovedAndShrunk4K", "ext3-today-4k", 8192, 40960},
                      MoveCase{"MovedAndGrownInodes128", "ext2-today-i128", 16384, 100000},
                      MoveCase{"MovedAndShrunkWithoutResizeInode", "ext2-today-nores", 40960, 40000},
                      MoveCase{"MovedAndGrownWithoutHashedFolders", "ext2-today-nohash", 20480, 90000}),
    [](const ::testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.name); });

// A whole-disk copy with the partitions scaled to the target: the ext3
// volume of today's mke2fs is grown or copied smaller to fill its scaled
// partition on the target, and the source stays as it was.
struct ScaledCase {
  const char* name;
  const char* fixture;
  std::uint32_t targetMiB;  // the source disk has 66
};

void PrintTo(const ScaledCase& c, std::ostream* os) { *os << c.name; }

class Ext2TodayScaledCopies : public Ext2TodayMoves {};

TEST_F(Ext2TodayScaledCopies, AProportionalDiskCopyGivesTheVolumeItsScaledPartition) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const ScaledCase cases[] = {{"larger", "ext3-today", 100}, {"smaller", "ext3-today-4k", 48}};
  for (const ScaledCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (m_running) {
      StopEngine();
      m_running = false;
    }
    const ext2fix::ModernCase& v = Today(c.fixture);
    ASSERT_NO_FATAL_FAILURE(StartFrom(v));
    const std::string target = m_dir.File("target.img");
    std::filesystem::remove(target);
    testrig::MakeImage(target, std::uint64_t{c.targetMiB} << 20);
    const std::string sourceSum = testrig::Sha256(m_image);
    StartOnImages({m_image, target});
    const std::uint32_t step = OpenStep();
    ASSERT_EQ(CopyDisk(step, 1, 0x80), 0u);
    ASSERT_EQ(Apply(step), 0u);
    EXPECT_EQ(testrig::Sha256(m_image), sourceSum);
    const std::vector<PartSpan> parts = testrig::ListPartitions(target);
    ASSERT_EQ(parts.size(), 1u);
    const std::uint64_t scaled = std::uint64_t{ext2fix::kModernSectors} * c.targetMiB / 66;
    EXPECT_GT(parts[0].sectors, scaled * 9 / 10);
    EXPECT_LT(parts[0].sectors, scaled * 11 / 10);
    ExpectWhole(target, parts[0], v);
  }
}
