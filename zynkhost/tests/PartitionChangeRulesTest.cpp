// Rules a partition change keeps while its step is planned, on the shared
// disk: the question before a format names the running system only for the
// partition the system started from, and a resize stays within a cylinder
// of the present size or the used space where it may.
#include <gtest/gtest.h>

#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionInfo.h"
#include "zynkhost/tests/DemoDiskTest.h"

using namespace zynkhosttest;

namespace {

class PartitionChangeRulesTest : public DemoDiskTest {};

}  // namespace

TEST_F(PartitionChangeRulesTest, FormatWarnsOfTheRunningSystemOnlyForItsOwnPartition) {
  const std::string second = testrig::PrivateCopy("model-jobs-mbr", m_dir, "second.img");
  ASSERT_FALSE(second.empty());
  const std::string image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "first.img");
  ASSERT_FALSE(image.empty());
  StartOnImages({image, second});
  const std::uint32_t step = OpenStep();
  // The system started from the first partition of the first disk: every
  // disk knows the same number, (disk index + 1) x 256 + partition number.
  CPartitionBase* own = ResolvePartition(Partition(step, 1, 0));
  ASSERT_NE(own, nullptr);
  PartitionInfo info{};
  info.size = sizeof info;
  info.partition = own->GetHandle();
  ASSERT_EQ(own->GetPartitionInfo(&info), 0u);
  ASSERT_EQ(info.deviceNumber, 0x101);
  for (std::uint32_t disk : {0u, 1u}) {
    CPartitionBase* p = ResolvePartition(Partition(step, 1, disk));
    ASSERT_TRUE(p && p->GetDisk());
    p->GetDisk()->SetBootDriveNumber(info.deviceNumber);
  }
  const std::string hashes[2] = {testrig::Sha256(image), testrig::Sha256(second)};

  static std::uint32_t s_warnings;
  const ScopedCritAns no(+[](std::uint32_t question, std::uint32_t extra) -> std::uint32_t {
    if (question == 1) s_warnings = extra;
    return 0;
  });
  struct Case {
    std::uint32_t disk, number;
    std::uint8_t kind;  // the volume's own: no conversion warning
    std::uint32_t warnings;
  };
  const Case cases[] = {
      {0, 1, 4, 0x10000 | 0x100000},  // the running system's own
      {0, 2, 2, 0x10000},             // another partition of its disk
      {1, 1, 4, 0x10000},             // the same slot on another disk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disk " << c.disk << " partition " << c.number);
    s_warnings = 0;
    std::vector<std::uint8_t> rec(457, 0);
    rec[53] = c.kind;
    zbits::PutLE32(&rec[453], Partition(step, c.number, c.disk));
    // The answer is no: the format is not queued.
    EXPECT_EQ(stubAct(step, 84, rec.data(), static_cast<std::uint32_t>(rec.size())), 65681u);
    EXPECT_EQ(s_warnings, c.warnings);
    EXPECT_EQ(ResolvePartition(Partition(step, c.number, c.disk))->GetFsKind(), c.kind);
  }
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(image), hashes[0]);
  EXPECT_EQ(testrig::Sha256(second), hashes[1]);
}

TEST_F(PartitionChangeRulesTest, ResizeToleranceAndShortfallBelowTheUsedSpace) {
  m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
  ASSERT_FALSE(m_image.empty());
  m_parts = testrig::ListPartitions(m_image);
  ASSERT_EQ(m_parts.size(), 3u);
  // The FAT32 volume with more than two cylinders' worth of files, so that
  // a shortfall of a whole cylinder below the used space can be asked for.
  auto files = VolumeFiles(1);
  files["DATA/MORE.BIN"] = std::string(24u << 20, 'm');
  ASSERT_TRUE(testrig::FormatPartition(m_image, m_parts[1], Fs::kFat32, {VolumeLabel(1), files}));
  StartOnImages({m_image});
  const std::string pristine = testrig::Sha256(m_image);

  std::uint32_t S = 0, C = 0, U = 0;
  {
    const std::uint32_t step = OpenStep();
    CPartitionBase* p = ResolvePartition(Partition(step, 2));
    ASSERT_NE(p, nullptr);
    S = p->GetSectorCount();
    C = p->GetSectorsPerCylinder();
    U = p->GetUsedSectors();
    CloseStep(step);
  }
  ASSERT_GT(C, 1u);
  ASSERT_GT(U, 2 * C);
  ASSERT_GT(S - U, 2 * C);
  struct Case {
    const char* name;
    std::uint32_t sectors;
    bool tolerance;
    EngineError result;
    std::uint32_t after;  // the sector count then
  };
  const Case cases[] = {
      {"within a cylinder below, tolerated", S - C / 2, true, 0, S},
      {"within a cylinder above, tolerated", S + C / 2, true, 0, S},
      {"a whole cylinder below, tolerated, is taken", S - C, true, 0, S - C},
      {"less than a cylinder below the used space", U - C + 1, false, 0, U},
      {"half a cylinder below the used space, tolerated", U - C / 2, true, 0, U},
      {"a whole cylinder below the used space", U - C, false, 65539, S},
      {"far below the used space, tolerated", U - 2 * C, true, 65539, S},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each in a step of its own over the disk as it is.
    const std::uint32_t step = OpenStep();
    auto* p = static_cast<CPartition*>(ResolvePartition(Partition(step, 2)));
    const CPartitionBase* ext3 = ResolvePartition(Partition(step, 3));
    ASSERT_TRUE(p && ext3);
    EXPECT_EQ(p->Resize(c.sectors, false, false, c.tolerance), c.result);
    EXPECT_EQ(p->GetSectorCount(), c.after);
    EXPECT_EQ(p->GetFirstSector(), m_parts[1].start);
    EXPECT_EQ(ext3->GetFirstSector(), m_parts[2].start);
    EXPECT_EQ(ext3->GetSectorCount(), m_parts[2].sectors);
    CloseStep(step);
  }
  // Planned only: the disk holds what it held.
  EXPECT_EQ(testrig::Sha256(m_image), pristine);
}
