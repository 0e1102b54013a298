// Volumes formatted through the driver instance: fsck.fat accepts every size
// from 16 MiB to 64 GiB, the driver mounts them as their kind, bad sectors
// of the data area become bad clusters, and requests that cannot be met are
// refused before anything is written.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"

namespace {

using testrig::RunTool;

struct t_Format {
  std::uint32_t type;
  std::uint64_t mib;
  std::uint32_t sectorSize;
};

std::uint32_t Format(const std::string& image, fattest::CFileDevice& device, std::uint32_t type,
                     std::uint32_t clusterSize, fattest::CRecordingMessage* message, bool quick,
                     const ZYNK::OptFormat* options = nullptr, const char* label = "TestVol") {
  return ZYNK::CZYNK::FormatFs(type, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device,
                               ZYNK_GetTimeService(), message, quick, 0, clusterSize, ZYNK::STR_CHAR, label, options);
}

std::uint32_t DefaultCluster(std::uint32_t type, std::uint64_t sectors, std::uint32_t sectorSize) {
  ZYNK::t_FormatParams p{};
  return ZYNK::CZYNK::GetFsFormatParameters(type, sectors, std::uint16_t(sectorSize), &p) ? p.standard : 0;
}

TEST(FatFormat, EverySizeFrom16MiBTo64GiBPassesFsckAndMountsAsItsKind) {
  ZREQUIRE_TOOL("fsck.fat");
  const t_Format kCases[] = {
      {0x20, 16, 512},   {0x20, 100, 512},  {0x20, 1024, 512}, {0x20, 4000, 512}, {0x20, 512, 4096},
      {0x40, 40, 512},   {0x40, 1024, 512}, {0x40, 8192, 512}, {0x40, 65536, 512}, {0x40, 2048, 4096},
  };
  for (const t_Format& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.mib) + " MiB, sectors of " +
                 std::to_string(c.sectorSize));
    testrig::TempDir dir;
    const std::string img = dir.File("vol.img");
    testrig::MakeImage(img, c.mib << 20);
    const std::uint32_t cluster = DefaultCluster(c.type, (c.mib << 20) / c.sectorSize, c.sectorSize);
    ASSERT_NE(cluster, 0u);
    fattest::CRecordingMessage message;
    {
      fattest::CFileDevice device(img, c.sectorSize);
      ASSERT_EQ(Format(img, device, c.type, cluster, &message, false), 0u);
    }
    EXPECT_EQ(message.lines.front(), "Verifying Volume...");
    EXPECT_EQ(message.started, 1);
    EXPECT_EQ(message.ended, 1);
    auto fsck = RunTool({"fsck.fat", "-v", "-n", img});
    EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
    testrig::RegexGroups m;
    ASSERT_TRUE(testrig::RegexSearch(fsck.out, R"((\d+) data clusters)", &m)) << fsck.out;
    fattest::CMounted mounted(img, c.sectorSize, true);
    ASSERT_EQ(mounted.rc(), 0u);
    EXPECT_EQ(mounted.type(), c.type);
    std::uint64_t freeClusters = 0, total = 0;
    std::uint32_t bytesPerCluster = 0;
    char label[16] = {};
    ASSERT_EQ(mounted.z()->GetVolumeInfo(freeClusters, total, bytesPerCluster, nullptr, ZYNK::STR_CHAR, label,
                                         sizeof label, nullptr, nullptr),
              0u);
    EXPECT_EQ(total, std::stoull(m[1]));
    EXPECT_EQ(bytesPerCluster, cluster);
    EXPECT_EQ(freeClusters, total - (c.type == 0x40 ? 1 : 0));
    EXPECT_STREQ(label, "TESTVOL");
  }
}

TEST(FatFormat, BadSectorsOfTheDataAreaBecomeBadClustersAndOnesOfTheSystemAreaRefuseTheFormat) {
  ZREQUIRE_TOOL("fsck.fat");
  testrig::TempDir dir;
  const std::string img = dir.File("vol.img");
  testrig::MakeImage(img, 64 << 20);
  {
    fattest::CFileDevice device(img);
    device.badSectors = {100000, 100001, 120000};
    fattest::CRecordingMessage message;
    ASSERT_EQ(Format(img, device, 0x20, 2048, &message, false), 0u);
  }
  auto fsck = RunTool({"fsck.fat", "-v", "-n", img});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  {
    fattest::CMounted m(img, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    // The bad-cluster list: two runs, one of each bad stretch's clusters.
    std::uint8_t out[64] = {};
    std::uint32_t returned = 0;
    ASSERT_EQ(m.z()->FsIoControl(15, nullptr, 0, out, sizeof out, &returned), 0u);
    EXPECT_EQ(returned, 8u + 16u);
    EXPECT_EQ(zbits::GetLE32(out), 2u);
    std::uint64_t freeClusters = 0, total = 0;
    std::uint32_t bpc = 0;
    ASSERT_EQ(m.z()->GetVolumeInfo(freeClusters, total, bpc, nullptr, ZYNK::STR_CHAR, nullptr, 0, nullptr, nullptr),
              0u);
    EXPECT_EQ(freeClusters, total - 2);
  }
  // A bad sector inside the FATs: nothing is formatted.
  const std::string before = testrig::Sha256(img);
  fattest::CFileDevice device(img);
  device.badSectors = {1};
  fattest::CRecordingMessage message;
  EXPECT_EQ(Format(img, device, 0x20, 2048, &message, false), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  ASSERT_EQ(message.questions.size(), 1u);
  EXPECT_EQ(message.questions[0], "Can't format FAT due to bad blocks");
  EXPECT_EQ(testrig::Sha256(img), before);
}

// Volumes formatted one after the other, within the clock's second, each
// get a serial of their own: blkid's UUID, by which Linux names them.
TEST(FatFormat, VolumesFormattedInARowHaveSerialsOfTheirOwn) {
  ZREQUIRE_TOOL("blkid");
  testrig::TempDir dir;
  std::set<std::string> serials;
  const std::uint32_t kTypes[] = {0x20, 0x20, 0x40, 0x40};  // FAT16 in 2 KiB clusters, FAT32 in 512 bytes
  for (std::size_t i = 0; i < std::size(kTypes); ++i) {
    const std::string img = dir.File("vol" + std::to_string(i) + ".img");
    testrig::MakeImage(img, 40 << 20);
    {
      fattest::CFileDevice device(img);
      ASSERT_EQ(Format(img, device, kTypes[i], kTypes[i] == 0x20 ? 2048 : 512, nullptr, true), 0u);
    }
    const testrig::RunResult blkid = RunTool({"blkid", "-p", "-o", "value", "-s", "UUID", img});
    ASSERT_TRUE(blkid.ok()) << blkid.err;
    EXPECT_TRUE(serials.insert(blkid.out).second) << "a second volume with the serial " << blkid.out;
  }
}

TEST(FatFormat, RequestsThatCannotBeMetAreRefusedBeforeAnyWrite) {
  testrig::TempDir dir;
  const std::string img = dir.File("vol.img");
  testrig::MakeImage(img, 64 << 20);
  struct t_Refusal {
    std::uint32_t type, cluster;
    const char* why;
  } const kRefusals[] = {
      {0x10, 2048, "FAT12 is not formatted"},
      {0x20, 3072, "no power of two"},
      {0x20, 256, "below the sector size and the smallest allowed"},
      {0x40, 65536, "too few clusters for FAT32"},
      {0x80, 4096, "no FAT kind"},
  };
  fattest::CFileDevice device(img);
  for (const t_Refusal& r : kRefusals) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(Format(img, device, r.type, r.cluster, nullptr, true), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  }
  EXPECT_EQ(device.writes, 0u);
  // 2^32 sectors and more cannot be FAT.
  const std::string huge = dir.File("huge.img");
  testrig::MakeImage(huge, 1ULL << 41);
  fattest::CFileDevice big(huge);
  fattest::CRecordingMessage message;
  EXPECT_EQ(ZYNK::FormatFat(0x40, ZYNK_GetMemoryManager(), &big, ZYNK_GetStringsService(), ZYNK_GetTimeService(),
                            &message, 512, 32768, ZYNK::STR_CHAR, nullptr, nullptr, nullptr, nullptr),
            ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(big.writes, 0u);
  ASSERT_FALSE(message.lines.empty());
  EXPECT_EQ(message.lines.back(), "Volume is too big to be formatted as FAT");
}

TEST(FatFormat, LayoutAndBootSectorFollowTheRules) {
  testrig::TempDir dir;
  // 100,000 sectors as FAT16 with 1 KiB clusters: one reserved sector and a
  // data area on a multiple of 8 sectors; one FAT with media 0xF0; the label
  // in the boot sector and as the root's first entry.
  const std::string img = dir.File("vol.img");
  testrig::MakeImage(img, 100000 * 512);
  ZYNK::OptFormat options{};
  options.media = 0xF0;
  options.sectorsPerTrack = 32;
  options.heads = 64;
  options.hiddenSectors = 2048;
  {
    fattest::CFileDevice device(img);
    ASSERT_EQ(Format(img, device, 0x20, 1024, nullptr, true, &options, "data"), 0u);
  }
  const std::string boot = testrig::ReadRange(img, 0, 512);
  EXPECT_EQ(zbits::GetLE16(boot.data() + 14), 1u);
  EXPECT_EQ(std::uint8_t(boot[16]), 1u);
  EXPECT_EQ(std::uint8_t(boot[21]), 0xF0u);
  EXPECT_EQ(zbits::GetLE16(boot.data() + 24), 32u);
  EXPECT_EQ(zbits::GetLE16(boot.data() + 26), 64u);
  EXPECT_EQ(zbits::GetLE32(boot.data() + 28), 2048u);
  EXPECT_EQ(boot.substr(43, 11), "DATA       ");
  const std::uint32_t fat = zbits::GetLE16(boot.data() + 22), root = zbits::GetLE16(boot.data() + 17) * 32 / 512;
  EXPECT_EQ((1 + fat + root) % 8, 0u);
  EXPECT_EQ(testrig::ReadRange(img, (1 + fat) * 512, 12), std::string("DATA       \x08", 12));
  auto fsck = RunTool({"fsck.fat", "-n", img});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  // Default cluster sizes of FAT32 at 8 GiB and just below.
  EXPECT_EQ(DefaultCluster(0x40, 0x1000000, 512), 8192u);
  EXPECT_EQ(DefaultCluster(0x40, 0xFFFFFF, 512), 4096u);
  EXPECT_EQ(DefaultCluster(0x20, 100000, 512), 1024u);
}

}  // namespace
