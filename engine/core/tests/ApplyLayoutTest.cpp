// A plan that changes the partition table, carried out now or across a
// reboot: the table on the image disk is what sfdisk reads afterwards, and a
// crash during the replay after the reboot loses no operation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/Commit.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"

using namespace testrig;

namespace {

// One primary on cylinder 2 of the eight a 64 MiB image has.
constexpr const char* kOnePrimary = "label: dos\nstart=32130, size=16065, type=83\n";

class ApplyLayoutTest : public EngineTest {
 protected:
  std::string LogPath() const { return EngineFolder() + "/restart.log"; }
  bool LogExists() const {
    struct stat st;
    return ::stat(LogPath().c_str(), &st) == 0;
  }
  std::uint32_t FreeAt(std::uint32_t step, std::uint32_t sector) {
    CPartitionBase* p = ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(sector);
    EXPECT_TRUE(p && p->IsFreeSpace()) << "no free space at " << sector;
    return p ? p->GetHandle() : 0;
  }
  // createPartition (80) of a Linux primary in the free space at `start`.
  void CreatePrimary(std::uint32_t step, std::uint32_t start, std::uint32_t count) {
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(&rec[20], count);
    rec[53] = 0x83;
    zbits::PutLE32(&rec[116], start);
    zbits::PutLE32(&rec[453], FreeAt(step, start));
    ASSERT_EQ(stubAct(step, 80, rec.data(), 457), 0u);
  }
  // Two new primaries, before and after the existing one.
  std::uint32_t PlanTwoPrimaries() {
    const std::uint32_t step = OpenStep();
    CreatePrimary(step, 63, 2 * kCyl - 63);
    CreatePrimary(step, 4 * kCyl, 2 * kCyl);
    return step;
  }
  // The table's entries by start: new partitions take free slots.
  std::vector<PartSpan> ByStart() {
    std::vector<PartSpan> parts = ListPartitions(m_images[0]);
    std::sort(parts.begin(), parts.end(), [](const PartSpan& a, const PartSpan& b) { return a.start < b.start; });
    return parts;
  }
  void ExpectTwoPrimariesWritten() {
    const std::vector<PartSpan> parts = ByStart();
    ASSERT_EQ(parts.size(), 3u) << SfdiskDump(m_images[0]);
    EXPECT_EQ(parts[0].start, 63u);
    EXPECT_EQ(parts[0].sectors, 2u * kCyl - 63);
    EXPECT_EQ(parts[0].type, "83");
    EXPECT_EQ(parts[1].start, 2u * kCyl);
    EXPECT_EQ(parts[2].start, 4u * kCyl);
    EXPECT_EQ(parts[2].sectors, 2u * kCyl);
    std::string report;
    EXPECT_TRUE(CheckMbr(m_images[0], &report)) << report;
  }
};

}  // namespace

TEST_F(ApplyLayoutTest, AnAppliedPlanIsTheTableOnTheDisk) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine({kOnePrimary});
  const std::string before = Sha256(m_images[0]);
  const std::uint32_t step = PlanTwoPrimaries();
  EXPECT_EQ(Sha256(m_images[0]), before);  // a plan writes nothing
  std::uint8_t rec[4] = {};
  ASSERT_EQ(stubAct(step, 262, rec, 4), 0u);
  ExpectTwoPrimariesWritten();
  // The engine's model after the apply is the disk's.
  EXPECT_EQ(Restart(0), 0u);
  EXPECT_FALSE(ResolveStep(0)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(4 * kCyl)->IsFreeSpace());
}

TEST_F(ApplyLayoutTest, APlanLeftForTheRebootIsCarriedOutAtTheNextStart) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine({kOnePrimary});
  const std::string before = Sha256(m_images[0]);
  const std::uint32_t step = PlanTwoPrimaries();
  std::uint8_t rec[4] = {};
  EXPECT_EQ(stubAct(step, 298, rec, 4), 69643u);
  EXPECT_EQ(Sha256(m_images[0]), before);
  ASSERT_TRUE(LogExists());
  // The machine restarts; the program is started with "/restart".
  EXPECT_EQ(Restart(1), 0u);
  EXPECT_FALSE(LogExists());
  ExpectTwoPrimariesWritten();
}

TEST_F(ApplyLayoutTest, ACrashDuringTheReplayKeepsTheOperationsNotYetDone) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine({kOnePrimary});
  const std::uint32_t step = PlanTwoPrimaries();
  std::uint8_t rec[4] = {};
  ASSERT_EQ(stubAct(step, 298, rec, 4), 69643u);
  // The machine dies as the second operation starts.
  ASSERT_TRUE(CrashDuringRestartAt(1));
  ASSERT_TRUE(LogExists());
  // The first partition is on the disk, the second still waits.
  const std::vector<PartSpan> half = ByStart();
  ASSERT_EQ(half.size(), 2u) << SfdiskDump(m_images[0]);
  EXPECT_EQ(half[0].start, 63u);
  m_running = true;
  EXPECT_EQ(InitEngine(1), 0u);
  EXPECT_FALSE(LogExists());
  ExpectTwoPrimariesWritten();
}
