// ext2/ext3 volumes as today's mke2fs makes them (256-byte inodes, attribute
// blocks shared by files, the resize inode, a hashed folder of up to 20,000
// entries), moved to another place of their disk and grown or shrunk there
// in one request through the engine's entry point: the table names the new
// place and size, e2fsck -fn passes, the volume fills its partition, and
// every file, every attribute and every name of the hashed folder is where
// it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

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

const PartSpan kOld{ext2fix::kVolumeFirst, ext2fix::kModernSectors, "83"};

// A private copy of a fixture's disk, file `name` of `dir`, whose partition
// is the volume (the fixture's leaves room behind the volume for the
// engine's own grows); "" when it cannot be made.
std::string PrepareDisk(const ext2fix::ModernCase& v, const testrig::TempDir& dir, const std::string& name) {
  const std::string image = testrig::PrivateCopy(v.fixture, dir, name);
  const bool made = !image.empty() && testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(kOld.start) +
                                                                ", size=" + std::to_string(kOld.sectors) + ", type=83\n");
  return made ? image : std::string();
}

class Ext2TodayRig : public CoreEngineTest {
 protected:
  // The fixture's disk prepared as m_image, with every file and attribute
  // of the volume noted.
  void StartFrom(const ext2fix::ModernCase& v) {
    m_image = PrepareDisk(v, m_dir, "disk.img");
    ASSERT_FALSE(m_image.empty());
    const std::string before = m_dir.File("before.vol");
    testrig::ExtractPartition(m_image, kOld, before);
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

class Ext2TodayMoves : public Ext2TodayRig, public ::testing::WithParamInterface<MoveCase> {};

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
// hashed folders; and in place.
INSTANTIATE_TEST_SUITE_P(
    Mke2fs, Ext2TodayMoves,
    ::testing::Values(MoveCase{"MovedAndGrownExt3", "ext3-today", 20480, 90000},
                      MoveCase{"MovedAndShrunkExt2", "ext2-today", 40960, 40000},
                      MoveCase{"MovedAndShrunk4K", "ext3-today-4k", 8192, 40960},
                      MoveCase{"MovedAndGrownInodes128", "ext2-today-i128", 16384, 100000},
                      MoveCase{"MovedAndShrunkWithoutResizeInode", "ext2-today-nores", 40960, 40000},
                      MoveCase{"MovedAndGrownWithoutHashedFolders", "ext2-today-nohash", 20480, 90000},
                      MoveCase{"ShrunkInPlaceExt3", "ext3-today", 2048, 40000},
                      MoveCase{"GrownInPlace4K", "ext3-today-4k", 2048, 120000}),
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

class Ext2TodayScaledCopies : public Ext2TodayRig {};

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

// Power lost at chosen writes of a move that shrinks today's ext2 volume
// (the resize's stages, the sector move and the table): the engine started
// again over what the disk kept finishes the whole job, or finds it not
// begun; the table names the old or the new place, and the volume there
// passes e2fsck -fn, fills its partition and keeps every file and attribute.
namespace {

class Ext2TodayMovePowerLoss : public Ext2TodayRig, public ::testing::WithParamInterface<int> {
 protected:
  int MoveWithCut(const std::string& image, const MoveCase& c, int cut) {
    return ApplyWithCut(image, cut, [&](std::uint32_t step) { EXPECT_EQ(MoveResize(step, 1, c.first, c.sectors), 0u); });
  }
};

constexpr int kMoveCutShards = 2;

}  // namespace

TEST_P(Ext2TodayMovePowerLoss, EveryCutIsFinishedOrNotBegunAtTheNextStart) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("dumpe2fs");
  const MoveCase c{"MovedAndShrunkExt2", "ext2-today", 40960, 40000};
  const ext2fix::ModernCase& v = Today(c.fixture);
  ::mkdir(EngineFolder().c_str(), 0700);
  ASSERT_NO_FATAL_FAILURE(StartFrom(v));
  const int total = MoveWithCut(m_image, c, 0);
  RestartForgetState();
  ASSERT_GT(total, 100);
  const std::vector<int> points = testrig::CutPoints(total, 8, 2);
  std::set<int> states;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < points.size(); i += kMoveCutShards) {
    const int cut = points[i];
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(total));
    testrig::TempDir dir;
    const std::string image = PrepareDisk(v, dir, "disk.img");
    ASSERT_FALSE(image.empty());
    MoveWithCut(image, c, cut);
    StartAgainOver(image);
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    const std::vector<PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 1u);
    // The shrink runs first, then the move: a cut in the shrink finishes the
    // shrink and then the move, which the operation's goal names.
    const PartSpan& p = parts[0];
    const bool moved = p.start == c.first && p.sectors == c.sectors;
    EXPECT_TRUE(moved || (p.start == kOld.start && p.sectors == kOld.sectors)) << p.start << "+" << p.sectors;
    states.insert(moved ? 2 : 0);
    ExpectWhole(image, p, v);
    if (HasFailure()) return;
  }
  // Cuts that the next start finishes.
  EXPECT_TRUE(states.count(2));
}

INSTANTIATE_TEST_SUITE_P(Shards, Ext2TodayMovePowerLoss, ::testing::Range(0, kMoveCutShards));
