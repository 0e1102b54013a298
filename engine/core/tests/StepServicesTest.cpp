#include "engine/core/StepServices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bio/BadBlockMaps.h"
#include "bio/BioEnv.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/PartitionRecord.h"

namespace {

class StepServicesTest : public EngineTest {
 protected:
  // Two primaries and an extended partition with two logicals.
  static constexpr const char* kWithLogicals =
      "label: dos\n"
      "start=2048, size=20480, type=83\n"
      "start=22528, size=20480, type=7\n"
      "start=43008, size=81920, type=5\n"
      "start=45056, size=10240, type=83\n"
      "start=57344, size=12288, type=c\n";
};

}  // namespace

TEST_F(StepServicesTest, KernelListHoldsTheImagesPartitions) {
  StartEngine({kWithLogicals, kTwoPrimaries});
  std::vector<KernelPartitionNode> nodes;
  ASSERT_EQ(CollectKernelPartitions(ResolveStep(0), &nodes), 0u);
  // What sfdisk reads from the images, the extended partition left out; the
  // kernel numbers logicals from 5.
  struct Expected {
    std::uint32_t disk, first, count, device;
  };
  std::vector<Expected> expected;
  for (std::uint32_t d = 0; d < 2; ++d) {
    std::uint32_t number = 0, logical = 4;
    for (const testrig::PartSpan& p : testrig::ListPartitions(m_images[d])) {
      const bool inExtended = d == 0 && p.start > 43008;
      const std::uint32_t n = inExtended ? ++logical : ++number;
      if (p.type == "5") continue;
      expected.push_back({d, static_cast<std::uint32_t>(p.start), static_cast<std::uint32_t>(p.sectors),
                          (d + 1) * 256 + n});
    }
  }
  ASSERT_EQ(nodes.size(), expected.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nodes[i].disk.Get(), expected[i].disk);
    EXPECT_EQ(nodes[i].firstSector.Get(), expected[i].first);
    EXPECT_EQ(nodes[i].sectorCount.Get(), expected[i].count);
    EXPECT_EQ(nodes[i].deviceNumber.Get(), expected[i].device);
    EXPECT_EQ(nodes[i].next.Get(), i + 1 < nodes.size() ? i + 2 : 0u);
  }
  // The block layer's form is linked in the same order.
  const std::vector<PartitionSnapshotEntry> entries = ToSnapshotEntries(nodes);
  std::size_t walked = 0;
  for (const PartitionSnapshotEntry* e = entries.data(); e; e = e->next, ++walked) {
    EXPECT_EQ(e->start, nodes[walked].firstSector.Get());
    EXPECT_EQ(e->partitionId, static_cast<std::int32_t>(nodes[walked].deviceNumber.Get()));
  }
  EXPECT_EQ(walked, nodes.size());
  EXPECT_TRUE(ToSnapshotEntries({}).empty());
  EXPECT_EQ(CollectKernelPartitions(nullptr, &nodes), zerr::kBadParameter);
  EXPECT_TRUE(nodes.empty());
}

TEST_F(StepServicesTest, PartitionRecordsByDiskAndNumber) {
  StartEngine({kWithLogicals, kTwoPrimaries});
  struct Case {
    std::uint32_t disk;
    std::int32_t number;
    int found;
    std::uint32_t first, count;
    std::uint8_t type;
  };
  const Case cases[] = {
      {0, 0, 1, 2048, 20480, 0x83},  {0, 1, 1, 22528, 20480, 0x07}, {0, 2, 1, 43008, 81920, 0x05},
      {0, 3, 1, 45056, 10240, 0x83}, {0, 4, 1, 57344, 12288, 0x0C}, {1, 1, 1, 22528, 40960, 0x07},
      {0, 9, 0, 0, 0, 0},           {0, -1, 0, 0, 0, 0},           {2, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.disk << "/" << c.number);
    PartitionRecord r{};
    ASSERT_EQ(GetPartitionRecord(c.disk, c.number, &r), c.found);
    if (!c.found) continue;
    EXPECT_EQ(r.firstSector.Get(), c.first);
    EXPECT_EQ(r.sectorCount.Get(), c.count);
    EXPECT_EQ(r.typeId, c.type);
  }
  EXPECT_EQ(GetPartitionRecord(0, 0, nullptr), 0);
  StopEngine();
  m_running = false;
  PartitionRecord r{};
  EXPECT_EQ(GetPartitionRecord(0, 0, &r), 0);  // no root step
}

TEST_F(StepServicesTest, BadSectorsFromTheDiskMaps) {
  StartEngine({kTwoPrimaries, kTwoPrimaries});
  CBadBlockMaps* maps = GetBadBlockMaps();
  ASSERT_NE(maps, nullptr);
  maps->SetEnabled(1);
  int answer = 0;
  OnDiskIoError(1, 1000, 8, 5, &answer);
  std::uint64_t bad = 0, next = 0;
  EXPECT_EQ(FindBadSector(1, 0, 5000, &bad, &next), 8);
  EXPECT_EQ(bad, 1000u);
  EXPECT_EQ(next, 1008u);
  EXPECT_EQ(FindBadSector(1, 1004, 5000, &bad, &next), 4);  // a run cut by the range
  EXPECT_EQ(bad, 1004u);
  EXPECT_EQ(FindBadSector(1, 1008, 5000, &bad, &next), 0);
  EXPECT_EQ(FindBadSector(0, 0, 5000, &bad, &next), 0);  // that disk has none
  EXPECT_EQ(FindBadSector(5, 0, 5000, &bad, &next), -1);  // no map for it
}

TEST_F(StepServicesTest, RepartitionLeavesItsLinesInTheBlockLayersLog) {
  StartEngine({kWithLogicals});
  const std::string saved = bio::BioPaths().traceFile;
  bio::BioPaths().traceFile = m_dir.File("bio.c.log");
  EXPECT_EQ(RepartLinuxDrive(ResolveStep(0)), 0u);
  EXPECT_EQ(RepartLinuxDrive(nullptr), zerr::kBadParameter);
  bio::BioPaths().traceFile = saved;
  const std::string log = testrig::ReadFile(m_dir.File("bio.c.log"));
  const std::size_t start = log.find("\nRepartLinuxDrive\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_LT(start, log.find("RemoveLinuxRaid"));
  EXPECT_LT(log.find("RemoveLinuxRaid"), log.find("MakeLinuxRaid"));
  EXPECT_LT(log.find("MakeLinuxRaid"), log.rfind("OK\n"));
  // The model is still whole afterwards.
  PartitionRecord r{};
  EXPECT_EQ(GetPartitionRecord(0, 4, &r), 1);
}
