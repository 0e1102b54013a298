// The FAT volume class on volumes filled by mtools: the scan walks every
// entry (long names included) and agrees with the table, chains read back
// as the files' contents, and the free-run search keeps to its rules.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/mirlo/mirlo.h"
#include "vavezu/fat/FatVolume.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/fat/tests/RootEntries.h"

namespace {

class FatVolumeOnImages : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    const fateng::VolumeCase& c = fateng::kVolumes[GetParam()];
    m_image = testrig::SharedImage("fateng-volumes");
    ASSERT_FALSE(m_image.empty());
    m_image += std::string("/") + c.name + ".img";
    m_disks.AddImage(m_image);
    m_disks.Start();
  }
  std::string m_image;
  CCoreDisks m_disks;
};

TEST_P(FatVolumeOnImages, ScanCountsEveryEntryAndReadsChainsBack) {
  const std::string before = testrig::Sha256(m_image);
  fateng::CRootEntries v;
  ASSERT_EQ(v.Open(0x80, fateng::kFirst, 0, GetParam() == 0), 0u);
  ASSERT_EQ(v.Scan(), 0u);
  const fateng::VolumeCase& c = fateng::kVolumes[GetParam()];
  const auto files = fateng::TreeFiles(c);
  EXPECT_EQ(v.FileCount(), files.size());
  EXPECT_EQ(v.DirectoryCount(), fateng::TreeDirectories(c));
  EXPECT_STREQ(v.Label(), "TREE");
  EXPECT_EQ(v.CompareFatCopies(), 0u);
  // Long names of the root's files, and their chains read back whole.
  for (const char* name : {"A file with a rather long name, spaces and more than thirteen characters.txt",
                           "Mixed Case.name.with dots.bin", "README.TXT"}) {
    SCOPED_TRACE(name);
    const auto it = v.entries.find(std::string("/") + name);
    ASSERT_NE(it, v.entries.end());
    std::vector<std::uint8_t> data;
    std::uint32_t size = 0;
    ASSERT_EQ(v.ReadChain(it->second.first, &data, &size), 0u);
    ASSERT_GE(size, it->second.size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), it->second.size), files.at(name));
    std::uint32_t length = 0, fragments = 0;
    ASSERT_EQ(v.ChainLength(it->second.first, &length, &fragments), 0u);
    EXPECT_EQ(length, (it->second.size + v.ClusterBytes() - 1) / v.ClusterBytes());
    EXPECT_EQ(v.ClusterAtOffset(it->second.first, it->second.size + v.ClusterBytes() * 2), 0u);
  }
  // Nothing was written.
  EXPECT_EQ(testrig::Sha256(m_image), before);
}

TEST_P(FatVolumeOnImages, FreeRunSearch) {
  CFatVolume v;
  ASSERT_EQ(v.Open(0x80, fateng::kFirst, 0, true), 0u);
  ASSERT_EQ(v.Scan(), 0u);
  const std::uint32_t limit = v.ClusterLimit();
  std::vector<std::uint8_t> bits(v.UsedBitmap(), v.UsedBitmap() + (limit + 7) / 8);
  bits[0] |= 3;  // clusters 0 and 1 never hold data
  // A satisfiable start is taken where it is.
  std::uint32_t start = limit - 10, count = 4;
  ASSERT_EQ(v.AllocateRun(&start, &count, true, false, bits.data()), 0u);
  EXPECT_EQ(start, limit - 10);
  EXPECT_EQ(count, 4u);
  // A contiguous request longer than any free run: only best effort gives
  // the longest run there is.
  start = 0;
  count = limit;
  EXPECT_EQ(v.AllocateRun(&start, &count, true, false, bits.data()), 0x10033u);
  ASSERT_EQ(v.AllocateRun(&start, &count, true, true, bits.data()), 0u);
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, limit);
  for (std::uint32_t c = start; c < start + count; ++c) EXPECT_TRUE((bits[c / 8] >> (c % 8)) & 1);
  // Single clusters until none is left.
  EngineError e = 0;
  for (std::uint32_t i = 0; i < limit && e == 0; ++i) {
    start = 0;
    count = 1;
    e = v.AllocateRun(&start, &count, false, false, bits.data());
  }
  EXPECT_EQ(e, 0x10019u);
}

// A FAT32 boot sector that claims four billion sectors, with a table long
// enough for all their clusters, on a 64 MiB disk: refused when the volume
// opens, before its table or a chain is followed over sectors that are not
// there; nothing is written.
TEST(FatVolumeSize, AVolumeLargerThanItsDiskIsRefused) {
  ZREQUIRE_TOOL("mkfs.fat");
  testrig::TempDir dir;
  const std::string image = dir.File("fat.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::RunTool({"mkfs.fat", "-F", "32", image}).ok());
  std::uint8_t field[4];
  const auto put = [&](std::uint64_t at, std::uint32_t value, std::size_t bytes) {
    zbits::PutLE32(field, value);
    testrig::WriteRange(image, at, std::string(reinterpret_cast<char*>(field), bytes));
  };
  put(13, 128, 1);          // sectors per cluster
  put(16, 1, 1);            // one FAT
  put(32, 0xFFFFFF00u, 4);  // total sectors
  put(36, 0x40000, 4);      // FAT sectors: 128 MiB, an entry for every cluster
  const std::string before = testrig::Sha256(image);
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    CFatVolume v;
    EXPECT_EQ(v.Open(0x80, 0, 0, true), 0x10022u);
    EXPECT_EQ(FatCheckVolume(0x80, 0), 0x10022u);
  }
  EXPECT_EQ(testrig::Sha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatVolumeOnImages, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(fateng::kVolumes[info.param].name); });

}  // namespace
