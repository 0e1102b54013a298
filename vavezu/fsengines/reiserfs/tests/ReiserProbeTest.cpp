// The ReiserFS probe and used-block map against debugreiserfs on mkreiserfs
// volumes, the probe's recognition rules on hand-made super blocks, and a
// bitmap block that cannot be read, whose blocks then count as used.
#include <gtest/gtest.h>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/FsProbe.h"
#include "vavezu/core/FsVolume.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"
#include "vavezu/fsengines/reiserfs/tests/ReiserFixtures.h"

namespace {

using namespace reiserfix;

// The used blocks debugreiserfs -m prints, as a bit per block.
std::vector<bool> ToolBitmap(const std::string& volume, std::uint64_t blocks) {
  const testrig::RunResult r = testrig::RunTool({"debugreiserfs", "-m", volume});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<bool> used(blocks, false);
  static const std::string kRun(R"re((Busy|Free) ?\((\d+)(?:-(\d+))?\))re");
  for (const testrig::RegexGroups& run : testrig::RegexFindAll(r.out, kRun)) {
    const std::uint64_t first = std::stoull(run[2]);
    const std::uint64_t last = run[3].empty() ? first : std::stoull(run[3]);
    for (std::uint64_t b = first; b <= last && b < blocks; ++b) used[b] = run[1] == "Busy";
  }
  return used;
}

class ReiserProbes : public ::testing::Test {
 protected:
  FsVolumeInfo Probe(std::uint32_t* code, std::uint32_t flags = fscore::kProbeCount) {
    DriveParams drive{};
    EXPECT_EQ(GetDriveParameters(0x80, &drive, 0), 0u);
    FsVolumeInfo info{};
    *code = ProbeFileSystem(0, &drive, flags, &info);
    return info;
  }
  testrig::TempDir m_dir;
  CCoreDisks m_disks;
};

TEST_F(ReiserProbes, MkreiserfsVolumesMatchDebugreiserfs) {
  ZREQUIRE_TOOL("debugreiserfs");
  for (const VolumeCase& c : VolumeCases()) {
    SCOPED_TRACE(c.name);
    const std::string volume = testrig::SharedImage("reiseng-volumes") + "/" + c.name + ".img";
    const testrig::RunResult tool = testrig::RunTool({"debugreiserfs", volume});
    ASSERT_TRUE(tool.ok()) << tool.err;
    const std::uint64_t blocks = Field(tool.out, "Count of blocks on the device: ");
    const std::uint64_t blockSize = Field(tool.out, "Blocksize: ");
    const std::uint64_t free = Field(tool.out, "used [journal, bitmaps, data, reserved] blocks): ");
    m_disks.Clear();
    m_disks.AddImage(volume);
    m_disks.Start();
    std::uint32_t code = 0;
    FsVolumeInfo info = Probe(&code);
    ASSERT_EQ(code, 0u);
    CloseFsContext(&info);
    EXPECT_EQ(info.fsType, fscore::kFsReiser);
    EXPECT_EQ(info.reservedSectors, 128u);
    EXPECT_EQ(info.clusters, blocks);
    EXPECT_EQ(info.sectorsPerCluster, blockSize / 512);
    EXPECT_EQ(info.totalSectors, blocks * blockSize / 512);
    EXPECT_EQ(info.freeSectors, free * blockSize / 512);
    // The layout code: "ReIsErFs" at byte 52 for 3.5, "ReIsEr2Fs" for 3.6.
    EXPECT_EQ(info.fsVersion, c.args.empty() || c.args[0] != "--format" ? 2u : 1u);
    // The backup's used-block map, bit for bit.
    PartitionRecord part{};
    part.biosDisk = 0x80;
    part.sectorCount = c.sectors;
    DriveParams drive{};
    ASSERT_EQ(GetDriveParameters(0x80, &drive, 0), 0u);
    std::uint32_t first = 1, count = 0;
    const std::uint8_t* bits = nullptr;
    FsVolumeInfo* map = nullptr;
    ASSERT_EQ(GetUsedBlockMap(&drive, &part, &first, &bits, &count, &map, 0), 0);
    EXPECT_EQ(first, 0u);
    ASSERT_EQ(count, blocks);
    const std::vector<bool> expected = ToolBitmap(volume, blocks);
    std::uint64_t differing = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) differing += ((bits[b / 8] >> (b % 8)) & 1) != expected[b];
    EXPECT_EQ(differing, 0u);
    // Bits past the block count are clear.
    if (blocks % 8) {
      EXPECT_EQ(bits[blocks / 8] >> (blocks % 8), 0);
    }
    CloseFsVolume(map);
    CloseBlockDevices();
  }
}

// A super block written by hand at sector 16 and/or 128 of a 4 MiB disk.
struct SuperCase {
  const char* name;
  bool at16, at128;
  const char* magic;             // at byte 52, or at 20 when layout0
  bool layout0;
  std::uint32_t blocks, bitmaps;
  char after;                    // the byte after the magic
  std::uint32_t code;            // of the probe
  std::uint32_t superSector;     // where it was taken from
};

TEST_F(ReiserProbes, SuperBlockRecognition) {
  const SuperCase cases[] = {
      {"at 128", false, true, "ReIsEr2Fs", false, 1000, 1, 0, 0, 128},
      {"old placement at 16", true, false, "ReIsErFs", false, 1000, 1, 0, 0, 16},
      {"both: 128 wins", true, true, "ReIsEr3Fs", false, 1000, 1, 0, 0, 128},
      {"layout 0", false, true, "ReIsErFs", true, 1000, 1, 0, 0, 128},
      {"magic not ended", false, true, "ReIsErFs", false, 1000, 1, 'X', fscore::kCodeUnknownFs, 0},
      {"no bitmap", false, true, "ReIsEr2Fs", false, 1000, 0, 0, reiserfs::kErrBadVolume, 0},
      {"too few bitmaps", false, true, "ReIsEr2Fs", false, 40000, 1, 0, reiserfs::kErrBadVolume, 0},
      {"past the disk", false, true, "ReIsEr2Fs", false, 2000, 1, 0, fscore::kCodeBadFsData, 0},
  };
  for (const SuperCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = m_dir.File("super.img");
    testrig::MakeImage(image, 1000 * 4096);
    for (std::uint32_t sector : {16u, 128u}) {
      if ((sector == 16 && !c.at16) || (sector == 128 && !c.at128)) continue;
      std::string s(512, '\0');
      // Block count, free blocks and root; the 128 copy counts one block less.
      zbits::PutLE32(s.data(), c.blocks - (sector == 128 && c.at16 ? 1 : 0));
      zbits::PutLE32(s.data() + 4, 10);
      zbits::PutLE32(s.data() + 8, 500);
      zbits::PutLE16(s.data() + (c.layout0 ? 12 : 44), 4096);
      zbits::PutLE16(s.data() + (c.layout0 ? 38 : 70), static_cast<std::uint16_t>(c.bitmaps));
      const std::size_t at = c.layout0 ? 20 : 52;
      std::memcpy(s.data() + at, c.magic, std::strlen(c.magic));
      s[at + std::strlen(c.magic)] = c.after;
      testrig::WriteRange(image, std::uint64_t{sector} * 512, s);
    }
    m_disks.Clear();
    m_disks.AddImage(image);
    m_disks.Start();
    std::uint32_t code = 1;
    FsVolumeInfo info = Probe(&code, 0);
    CloseFsContext(&info);
    CloseBlockDevices();
    EXPECT_EQ(code, c.code);
    if (c.code != 0) continue;
    EXPECT_EQ(info.reservedSectors, c.superSector);
    EXPECT_EQ(info.clusters, c.superSector == 128 && c.at16 ? c.blocks - 1 : c.blocks);
    EXPECT_EQ(info.fsVersion, c.layout0 ? 0u : std::string(c.magic) == "ReIsErFs" ? 1u : std::string(c.magic) == "ReIsEr2Fs" ? 2u : 3u);
  }
}

// The second bitmap block of a volume cannot be read: its blocks count as
// used for copies and backups, and nothing is counted free.
TEST_F(ReiserProbes, UnreadableBitmapBlockCountsAsUsed) {
  const std::string volume = testrig::SharedImage("reiseng-volumes") + "/v36_4k_big.img";
  auto faulty = m_disks.AddImage(volume, true);
  // Bitmap block 1 maps blocks 32768-65535 and lies at block 32768.
  faulty->AddBadSector(32768 * 8);
  m_disks.Start();
  std::uint32_t code = 1;
  FsVolumeInfo info = Probe(&code);
  ASSERT_EQ(code, 0u);
  EXPECT_EQ(info.freeSectors, 0u);
  // A free block of the first group is free; one of the second is kept.
  EXPECT_FALSE(FsIsBlockUsed(info, 20000 * 8, 0));
  EXPECT_TRUE(FsIsBlockUsed(info, 40000 * 8, 0));
  CloseFsContext(&info);
  PartitionRecord part{};
  part.biosDisk = 0x80;
  part.sectorCount = 2 * 262144 + 8 * 13;
  DriveParams drive{};
  ASSERT_EQ(GetDriveParameters(0x80, &drive, 0), 0u);
  std::uint32_t first = 0, count = 0;
  const std::uint8_t* bits = nullptr;
  FsVolumeInfo* map = nullptr;
  ASSERT_EQ(GetUsedBlockMap(&drive, &part, &first, &bits, &count, &map, 0), 0);
  EXPECT_EQ((bits[20000 / 8] >> (20000 % 8)) & 1, 0);
  for (std::uint32_t b = 32768; b < 65536; b += 1000) EXPECT_EQ((bits[b / 8] >> (b % 8)) & 1, 1) << b;
  CloseFsVolume(map);
}

}  // namespace
