// The engine's disk device over image disks: blocks at both ends of a disk
// beyond 2 TiB read as dd reads them, transfers outside the disk refused,
// and the geometry the layout settings impose.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "fdisk/src/DiskRWBlock.h"
#include "tests/fixtures/Fixtures.h"
#include "vossel/LayoutSettings.h"

namespace {

using testrig::kMiB;

std::string Pattern(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(bytes, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// What dd reads of `count` blocks of `blockSize` at block `block`.
std::string Dd(const std::string& image, std::uint32_t blockSize, std::uint64_t block, std::uint32_t count) {
  const testrig::RunResult r =
      testrig::RunTool({"dd", "if=" + image, "bs=" + std::to_string(blockSize), "skip=" + std::to_string(block),
                        "count=" + std::to_string(count), "status=none"});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// The layout settings an engine would load: the geometry mode and numbers.
class CLayoutHooks final : public bio::IEngineHooks {
 public:
  std::uint8_t mode = 0;
  std::uint32_t heads = 0, sectorsPerTrack = 0;
  EngineError LoadLayout(std::uint8_t* record) override {
    std::memset(record, 0, sizeof(LayoutSettings));
    record[offsetof(LayoutSettings, chsMode)] = mode;
    zbits::PutLE32(record + offsetof(LayoutSettings, manualHeads), heads);
    zbits::PutLE32(record + offsetof(LayoutSettings, manualSectorsPerTrack), sectorsPerTrack);
    return 0;
  }
};

class DiskRWBlockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CloseBlockDevices();
    bio::SetEngineHooks(nullptr);
    unsetenv("ZDISK_IMAGES");
  }
  // Serves the images as the machine's disks.
  void Serve(const std::vector<std::string>& images) {
    std::string list;
    for (const std::string& i : images) list += (list.empty() ? "" : ":") + i;
    setenv("ZDISK_IMAGES", list.c_str(), 1);
    ASSERT_EQ(InitBlockDevices(0), 0u);
  }
  testrig::TempDir m_dir;
};

TEST_F(DiskRWBlockTest, ReadsAndWritesBlocksAtBothEndsOfA3TiBDiskAsDdSeesThem) {
  ZREQUIRE_TOOL("dd");
  const std::string image = m_dir.File("big.img");
  const std::uint64_t sectors = (3ull << 40) / 512;
  testrig::MakeImage(image, sectors * 512);
  // Blocks at the start, on both sides of sector 2^32 (where a 32-bit
  // sector number wraps back to the start) and at the very end.
  const std::uint64_t probes[] = {0, 1, (1ull << 32) - 1, 1ull << 32, sectors - 1};
  for (std::size_t i = 0; i < std::size(probes); ++i)
    testrig::WriteRange(image, probes[i] * 512, Pattern(512, static_cast<unsigned>(i + 1)));
  Serve({image});

  CDiskRWBlock disk;
  ASSERT_EQ(disk.Open(0), 0u);
  EXPECT_EQ(disk.GetBlockSize(), 512u);
  EXPECT_EQ(disk.GetNumberOfBlocks(), sectors);
  EXPECT_EQ(disk.Info().TotalSectors.Get(), sectors);
  for (const std::uint64_t n : probes) {
    std::vector<char> block(512);
    ASSERT_EQ(disk.ReadBlocks(n, block.data(), 1), 0u) << n;
    EXPECT_EQ(std::string(block.begin(), block.end()), Dd(image, 512, n, 1)) << "block " << n;
  }

  // In 4 KiB blocks: the last whole one, and a write there that dd sees.
  disk.SetBlockSize(4096);
  const std::uint64_t big = sectors / 8;
  ASSERT_EQ(disk.GetNumberOfBlocks(), big);
  std::vector<char> last(4096);
  ASSERT_EQ(disk.ReadBlocks(big - 1, last.data(), 1), 0u);
  EXPECT_EQ(std::string(last.begin(), last.end()), Dd(image, 4096, big - 1, 1));
  const std::string fresh = Pattern(4096, 99);
  ASSERT_EQ(disk.WriteBlocks(big - 1, fresh.data(), 1), 0u);
  EXPECT_EQ(Dd(image, 4096, big - 1, 1), fresh);

  // Past the end nothing is read or written, and the image does not grow.
  EXPECT_EQ(disk.WriteBlocks(big, fresh.data(), 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(disk.ReadBlocks(big - 1, last.data(), 2), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(disk.ReadBlocks(~0ull, last.data(), 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(std::filesystem::file_size(image), sectors * 512);

  // A size the device does not take means one sector.
  disk.SetBlockSize(3000);
  EXPECT_EQ(disk.GetBlockSize(), 512u);
}

TEST_F(DiskRWBlockTest, KeepsToReadOnlyAndOddBuffersAndTheDriveInformationRecord) {
  const std::string image = m_dir.File("disk.img");
  testrig::MakeImage(image, 64 * kMiB);
  Serve({image});
  CDiskRWBlock disk(true);
  ASSERT_EQ(disk.Open(0), 0u);
  const std::string data = Pattern(2 * 512, 5);
  // Odd addresses of the caller's buffer are fine both ways.
  std::vector<char> storage(2 * 512 + 3);
  std::memcpy(storage.data() + 1, data.data(), data.size());
  EXPECT_EQ(disk.WriteBlocks(7, storage.data() + 1, 2), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_TRUE(disk.IsReadOnly());
  disk.SetReadOnly(0);
  ASSERT_EQ(disk.WriteBlocks(7, storage.data() + 1, 2), 0u);
  EXPECT_EQ(testrig::ReadRange(image, 7 * 512, data.size()), data);
  std::vector<char> back(2 * 512 + 3, 0);
  ASSERT_EQ(disk.ReadBlocks(7, back.data() + 3, 2), 0u);
  EXPECT_EQ(std::string(back.data() + 3, data.size()), data);

  // The drive information goes only into room for all of it.
  std::uint8_t small[100];
  std::memset(small, 0xEE, sizeof small);
  std::uint32_t returned = 1;
  EXPECT_EQ(disk.IoControl(fdctl::kDriveInfo, nullptr, 0, small, sizeof small, &returned), 0u);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(small[0], 0xEE);
  DriveInfo info{};
  ASSERT_EQ(disk.IoControl(fdctl::kDriveInfo, nullptr, 0, &info, sizeof info, &returned), 0u);
  EXPECT_EQ(returned, sizeof info);
  EXPECT_EQ(info.TotalSectors.Get(), 64 * 2048u);
  EXPECT_EQ(disk.IoControl(fdctl::kPropertiesChanged, nullptr, 0, nullptr, 0, &returned),
            ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  // A disk the layer does not have.
  CDiskRWBlock none;
  EXPECT_NE(none.Open(1), 0u);
  EXPECT_EQ(none.GetBlockSize(), 0u);
  EXPECT_EQ(none.ReadBlocks(0, back.data(), 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
}

TEST_F(DiskRWBlockTest, TakesTheGeometryTheLayoutSettingsAskFor) {
  ZREQUIRE_TOOL("sfdisk");
  // An active partition whose table entry says 64 heads, 32 sectors a track.
  const std::string image = m_dir.File("chs.img");
  testrig::MakeImage(image, 64 * kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=4096, type=7, bootable\n"));
  std::string mbr = testrig::ReadRange(image, 0, 512);
  mbr[446 + 5] = static_cast<char>(63);       // end head: 64 heads
  mbr[446 + 6] = static_cast<char>(0xC0 | 32);  // end sector 32, cylinder bits
  testrig::WriteRange(image, 0, mbr);
  Serve({image});
  CLayoutHooks hooks;
  bio::SetEngineHooks(&hooks);
  const struct {
    std::uint8_t mode;
    std::uint32_t heads, spt;
    std::uint32_t wantHeads, wantSpt;
  } cases[] = {
      {0, 0, 0, 255, 63},    // the device's
      {1, 0, 0, 64, 32},     // the active entry's
      {2, 128, 17, 128, 17}, // the stored numbers
      {2, 0, 17, 255, 63},   // a stored zero keeps the device's
  };
  for (const auto& c : cases) {
    hooks.mode = c.mode;
    hooks.heads = c.heads;
    hooks.sectorsPerTrack = c.spt;
    CDiskRWBlock disk;
    ASSERT_EQ(disk.Open(0), 0u);
    EXPECT_EQ(disk.Info().TracksPerCylinder.Get(), c.wantHeads) << int(c.mode);
    EXPECT_EQ(disk.Info().SectorsPerTrack.Get(), c.wantSpt) << int(c.mode);
    EXPECT_EQ(disk.Info().Cylinders.Get(), 64 * 2048u / (c.wantHeads * c.wantSpt)) << int(c.mode);
    EXPECT_EQ(disk.Params().heads.Get(), c.wantHeads);
    // The geometry does not change what the device reaches.
    EXPECT_EQ(disk.GetNumberOfBlocks(), 64 * 2048u);
  }
}

}  // namespace
