// Moves with resizes, conversions and serial numbers through the engine's
// entry point on the disk with NTFS, FAT32 and ext3 volumes, with the
// file-system core connected; the real tools judge the results.
#include <gtest/gtest.h>

#include "vavezu/fsengines/tests/model/ModelJobsImages.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

using namespace modeljobs;

namespace {

constexpr std::uint32_t kMiB = kSectorsPerMiB;

class PartitionChangesTest : public CoreEngineTest {
 protected:
  void StartOnDisk() {
    m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
    ASSERT_FALSE(m_image.empty());
    StartOnImages({m_image});
  }

  // convertFs (105): the partition's record with the new kind.
  EngineError Convert(std::uint32_t step, std::uint32_t handle, std::uint8_t kind) {
    std::vector<std::uint8_t> rec(457, 0);
    rec[53] = kind;
    zbits::PutLE32(&rec[453], handle);
    return stubAct(step, 105, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // setPartitionSerial (113).
  EngineError Serial(std::uint32_t step, std::uint32_t handle, std::uint64_t serial) {
    std::vector<std::uint8_t> rec(1312, 0);
    zbits::PutLE32(&rec[4], handle);
    zbits::PutLE64(&rec[1009], serial);
    return stubAct(step, 113, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  std::string m_image;
};

}  // namespace

TEST_F(PartitionChangesTest, MovedResizedAndConvertedVolumesKeepEveryFile) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ntfsfix");
  StartOnDisk();
  const std::uint32_t step = OpenStep();
  const std::uint32_t p[3] = {Partition(step, 1), Partition(step, 2), Partition(step, 3)};
  // NTFS shrinks by 32 MiB; FAT32 takes 16 MiB of that space in front of
  // it and becomes FAT16; ext3 moves 8 MiB to the right.
  ASSERT_EQ(MoveResizeObject(step, p[0], kVolumes[0].first, kVolumes[0].sectors - 32 * kMiB), 0u);
  ASSERT_EQ(MoveResizeObject(step, p[1], kVolumes[1].first - 16 * kMiB, kVolumes[1].sectors + 16 * kMiB), 0u);
  ASSERT_EQ(Convert(step, p[1], 0), 0u);
  ASSERT_EQ(MoveResizeObject(step, p[2], kVolumes[2].first + 8 * kMiB, kVolumes[2].sectors), 0u);
  ASSERT_EQ(Serial(step, p[0], 0x0102030405060708ull), 0u);
  ASSERT_EQ(Serial(step, p[1], 0x12345678u), 0u);
  // What the core does not convert is refused while planned.
  EXPECT_EQ(Convert(step, p[0], 2), 65683u);
  EXPECT_EQ(Convert(step, p[2], 5), 65683u);  // ext3 to ext2
  ASSERT_EQ(Apply(step), 0u);

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].sectors, kVolumes[0].sectors - 32 * kMiB);
  EXPECT_EQ(now[1].start, kVolumes[1].first - 16 * kMiB);
  EXPECT_EQ(now[1].sectors, kVolumes[1].sectors + 16 * kMiB);
  EXPECT_EQ(now[2].start, kVolumes[2].first + 8 * kMiB);
  const Fs fs[3] = {Fs::kNtfs, Fs::kFat16, Fs::kExt3};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    const std::string name = "v" + std::to_string(i);
    ExpectSoundVolume(m_image, now[i], fs[i], m_dir, name);
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(VolumeFiles(i), kVolumes[i].fs),
                                          Files(m_image, now[i], fs[i], m_dir, name)),
              "");
  }
  auto id = Blkid(m_image, now[1]);
  EXPECT_EQ(id["VERSION"], "FAT16");
  EXPECT_EQ(id["UUID"], "1234-5678");
  EXPECT_EQ(now[1].type, "6");
  id = Blkid(m_image, now[0]);
  EXPECT_EQ(id["UUID"], "0102030405060708");
}

TEST_F(PartitionChangesTest, BootRecordCorrectionRewritesTheBootSectorsAndTheirBackups) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ntfsfix");
  m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
  ASSERT_FALSE(m_image.empty());
  // Geometry and hidden sectors that name another place, in the boot
  // sectors and their backups (FAT32's sector 6, NTFS's behind the volume).
  const std::uint64_t backups[2] = {kVolumes[0].first + kVolumes[0].sectors - 1ull, kVolumes[1].first + 6ull};
  for (int i = 0; i < 2; ++i)
    for (std::uint64_t s : {std::uint64_t{kVolumes[i].first}, backups[i]}) {
      std::string bs = testrig::ReadRange(m_image, s * 512, 512);
      bs[24] = 1, bs[25] = 0, bs[26] = 1, bs[27] = 0;
      bs[28] = 0x44, bs[29] = 0x33, bs[30] = 0x22, bs[31] = 0x11;
      testrig::WriteRange(m_image, s * 512, bs);
    }
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  for (std::uint32_t n : {1u, 2u}) {
    std::vector<std::uint8_t> rec(1312, 0);
    zbits::PutLE32(&rec[4], Partition(step, n));
    ASSERT_EQ(stubAct(step, 523, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u) << n;
  }
  // ext3 keeps no such boot sector.
  std::vector<std::uint8_t> rec(1312, 0);
  zbits::PutLE32(&rec[4], Partition(step, 3));
  EXPECT_EQ(stubAct(step, 523, rec.data(), static_cast<std::uint32_t>(rec.size())), 65560u);
  ASSERT_EQ(Apply(step), 0u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    for (std::uint64_t s : {std::uint64_t{kVolumes[i].first}, backups[i]}) {
      const std::string bs = testrig::ReadRange(m_image, s * 512, 512);
      EXPECT_EQ(zbits::GetLE32(bs.data() + 28), kVolumes[i].first) << "sector " << s;
      EXPECT_GT(zbits::GetLE16(bs.data() + 26), 1u) << "sector " << s;
    }
    const std::vector<PartSpan> parts = testrig::ListPartitions(m_image);
    ExpectSoundVolume(m_image, parts[i], kVolumes[i].fs, m_dir, "v" + std::to_string(i));
  }
}
