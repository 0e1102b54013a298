// The boundary between an HFS+ volume of a GPT disk and the FAT32 volume
// after it moved through redistributePartition with the whole engine: the
// driver resizes the HFS+ side, the core moves and resizes the other; the
// plan shows it first, the apply writes it, and the checkers of both file
// systems and of the table accept the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "enginehost/WholeEngine.h"
#include "enginehost/tests/BoundaryVolumes.h"

namespace {

using testrig::Fs;

constexpr std::uint64_t kHfsStart = 2048, kHfsSectors = 81920;       // 40 MiB
constexpr std::uint64_t kFatStart = 83968, kFatSectors = 122880;     // 60 MiB partition
constexpr std::uint64_t kFatVolumeSectors = 81920;                   // 40 MiB volume in it

class RedistributeTest : public EngineTest {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("sgdisk");
    ZREQUIRE_TOOL("mkfs.fat");
    ZREQUIRE_TOOL("fsstat");
    ZREQUIRE_TOOL("python3");
    RegisterWholeEngine();
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, 128 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sgdisk(m_image, {"-o", "-n", "1:2048:+40M", "-t", "1:AF00", "-n", "2:83968:+60M", "-t",
                                          "2:0700"}));
    const std::string hfs = m_dir.File("hfs.img");
    const std::string generator = std::string(std::getenv("ZYNK_SOURCE_DIR")) + "/tests/hfs/make_hfs_image.py";
    const testrig::RunResult made = testrig::RunTool({"python3", generator, hfs, "--size-mib", "40"});
    ASSERT_TRUE(made.ok()) << made.err;
    testrig::CopyRange(hfs, 0, m_image, kHfsStart * 512, kHfsSectors * 512);
    // The FAT32 volume leaves a third of its partition spare.
    testrig::FormatOptions fat;
    fat.files = {{"hello.txt", "hello\n"}, {"data/blob.bin", std::string(300000, 'b')}};
    const std::string flat = m_dir.File("fat.img");
    ASSERT_TRUE(testrig::FormatFile(flat, kFatVolumeSectors * 512, Fs::kFat32, fat));
    testrig::CopyRange(flat, 0, m_image, kFatStart * 512, kFatVolumeSectors * 512);
    m_hfsFiles = HfsListing(kHfsStart, kHfsSectors);
    ASSERT_NE(m_hfsFiles.find("alpha.bin"), std::string::npos) << m_hfsFiles;
  }

  std::string HfsListing(std::uint64_t start, std::uint64_t sectors) {
    return boundary::HfsListing(m_image, start, sectors, m_dir);
  }

  // redistributePartition of the HFS+ partition to `wanted` sectors, planned
  // in a step and applied; the answers of both.
  std::pair<EngineError, EngineError> Redistribute(std::uint32_t wanted) {
    std::uint8_t mode[4] = {2, 0, 0, 0};  // unattended
    EXPECT_EQ(stubAct(0, 524, mode, 4), 0u);
    const std::uint32_t step = OpenStep();
    CHardDisk* disk = ResolveStep(step)->GetPc()->FindDiskByIndex(0);
    std::uint8_t rec[180] = {};
    zbits::PutLE32(rec, disk->GetPartitionByStart(kHfsStart)->GetHandle());
    zbits::PutLE32(rec + 172, wanted);
    const EngineError planned = stubAct(step, 548, rec, sizeof rec);
    // The plan alone writes nothing.
    EXPECT_EQ(testrig::Sha256(m_image), m_before);
    std::uint8_t go[4] = {};
    return {planned, stubAct(step, 262, go, 4)};
  }

  void ExpectVolumes(std::uint64_t hfsSectors) {
    std::string report;
    EXPECT_TRUE(testrig::CheckGpt(m_image, &report)) << report;
    const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_image);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].start, kHfsStart);
    EXPECT_EQ(parts[0].sectors, hfsSectors);
    EXPECT_EQ(parts[1].start, kHfsStart + hfsSectors);
    EXPECT_EQ(parts[1].start + parts[1].sectors, kFatStart + kFatSectors);
    EXPECT_EQ(HfsListing(parts[0].start, parts[0].sectors), m_hfsFiles);
    EXPECT_TRUE(testrig::CheckPartition(m_image, parts[1], Fs::kFat32, &report)) << report;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(m_image, Fs::kFat32, &got, parts[1].offset()));
    EXPECT_EQ(testrig::ManifestDifference(
                  testrig::ManifestOfFiles({{"hello.txt", "hello\n"}, {"data/blob.bin", std::string(300000, 'b')}},
                                           Fs::kFat32),
                  got),
              "");
  }

  void RedistributeAndCheck(std::uint32_t wanted, std::uint64_t hfsSectors) {
    StartOnImages({m_image});
    m_before = testrig::Sha256(m_image);
    const auto [planned, applied] = Redistribute(wanted);
    EXPECT_EQ(planned, 0u);
    EXPECT_EQ(applied, 0u);
    ExpectVolumes(hfsSectors);
  }

  std::string m_image, m_hfsFiles, m_before;
};

// The driver keeps the HFS+ volume at no less than its smallest size (32
// MiB here); the FAT32 partition starts where it now ends.
TEST_F(RedistributeTest, HfsShrinksAndTheNextVolumeTakesTheSpace) { RedistributeAndCheck(30 * 2048, 32 * 2048); }

TEST_F(RedistributeTest, HfsGrowsIntoTheSpareRoomOfTheNextPartition) { RedistributeAndCheck(48 * 2048, 48 * 2048); }

}  // namespace
