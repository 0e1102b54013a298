// ext2/ext3 volumes as today's mke2fs makes them (256-byte inodes, attribute
// blocks shared by files, the resize inode, a hashed folder of up to 20,000
// entries), moved to another place of their disk and grown or shrunk there
// in one request through the engine's entry point: the table names the new
// place and size, e2fsck -fn passes, the volume fills its partition, and
// every file, every attribute and every name of the hashed folder is where
// it was.
#include <gtest/gtest.h>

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

class Ext2TodayMoves : public CoreEngineTest, public ::testing::WithParamInterface<MoveCase> {};

}  // namespace

TEST_P(Ext2TodayMoves, TheMovedVolumeFillsItsPartitionAndKeepsEveryFileAndAttribute) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const MoveCase& c = GetParam();
  const ext2fix::ModernCase& v = Today(c.fixture);
  const std::string image = testrig::PrivateCopy(c.fixture, m_dir, "disk.img");
  ASSERT_FALSE(image.empty());
  // The fixture's partition leaves room behind the volume for the engine's
  // own grows; here the partition is the volume.
  const PartSpan old{ext2fix::kVolumeFirst, ext2fix::kModernSectors, "83"};
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(old.start) +
                                         ", size=" + std::to_string(old.sectors) + ", type=83\n"));
  const std::string before = m_dir.File("before.vol");
  testrig::ExtractPartition(image, old, before);
  const auto files = ext2fix::RdumpManifest(before, m_dir.File("tree"));
  ASSERT_GT(files.size(), ext2fix::EntriesOf(v));
  const std::string attributes = ext2fix::AttributeListing(before, m_dir.File("ea.cmd"));
  ASSERT_NE(attributes.find("user.same"), std::string::npos);

  StartOnImages({image});
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(MoveResize(step, 1, c.first, c.sectors), 0u);
  ASSERT_EQ(Apply(step), 0u);

  const std::vector<PartSpan> now = testrig::ListPartitions(image);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].start, c.first);
  EXPECT_EQ(now[0].sectors, c.sectors);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const std::string after = m_dir.File("after.vol");
  testrig::ExtractPartition(image, now[0], after);
  const testrig::RunResult fsck = testrig::RunTool({"e2fsck", "-fn", after});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  EXPECT_EQ(ext2fix::BlockCountOf(after), now[0].sectors / (v.blockSize / 512));
  EXPECT_EQ(testrig::ManifestDifference(ext2fix::RdumpManifest(after, m_dir.File("tree")), files), "");
  EXPECT_EQ(ext2fix::AttributeListing(after, m_dir.File("ea.cmd")), attributes);
  ext2fix::ExpectIndexWalked(after, v);
}

// Moved up and grown past its old end (the new place overlaps the old);
// moved up and shrunk to two groups and a short third, which moves the last
// groups' inodes, blocks and attribute blocks; a volume of 4 KiB blocks
// moved by less than its own size.
INSTANTIATE_TEST_SUITE_P(
    Mke2fs, Ext2TodayMoves,
    ::testing::Values(MoveCase{"MovedAndGrownExt3", "ext3-today", 20480, 90000},
                      MoveCase{"MovedAndShrunkExt2", "ext2-today", 40960, 40000},
                      MoveCase{"MovedAndShrunk4K", "ext3-today-4k", 8192, 40960}),
    [](const ::testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.name); });
