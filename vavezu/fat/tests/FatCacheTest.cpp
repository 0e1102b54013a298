// The FAT cache window, FAT12/16/32 entries, chain transfers and the mapped
// sector transfer, over memory disks (a fault-injecting one where a disk
// error is the point).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatCache.h"
#include "vavezu/core/SectorIo.h"
#include "vavezu/core/tests/CoreTestRig.h"

namespace {

using fscore::kFatType12;
using fscore::kFatType16;
using fscore::kFatType32;

TEST(FatEntries, ValuesOfEachWidth) {
  std::uint8_t fat[64] = {};
  // FAT12 entries 2 and 3 share the byte at offset 4.
  FatSetEntry(0xABC, 2, kFatType12, fat);
  FatSetEntry(0x123, 3, kFatType12, fat);
  EXPECT_EQ(FatGetEntry(2, kFatType12, fat), 0xABCu);
  EXPECT_EQ(FatGetEntry(3, kFatType12, fat), 0x123u);
  FatSetEntry(0xFF8, 2, kFatType12, fat);
  EXPECT_EQ(FatGetEntry(2, kFatType12, fat), 0x0FFFFFF8u);
  EXPECT_EQ(FatGetEntry(3, kFatType12, fat), 0x123u);
  FatSetEntry(0xFF7, 3, kFatType12, fat);
  EXPECT_EQ(FatGetEntry(3, kFatType12, fat), fscore::kFatBad);
  // FAT16: the bad mark and the end of a chain in the 28-bit value space.
  FatSetEntry(0xFFF7, 5, kFatType16, fat);
  FatSetEntry(0xFFFF, 6, kFatType16, fat);
  EXPECT_EQ(FatGetEntry(5, kFatType16, fat), fscore::kFatBad);
  EXPECT_EQ(FatGetEntry(6, kFatType16, fat), fscore::kFatEnd);
  // FAT32: the reserved top four bits are the volume's, kept by a store.
  zbits::PutLE32(fat + 8 * 4, 0xA0000000u);
  FatSetEntry(0x0FFFFFFF, 8, kFatType32, fat);
  EXPECT_EQ(zbits::GetLE32(fat + 8 * 4), 0xAFFFFFFFu);
  EXPECT_EQ(FatGetEntry(8, kFatType32, fat), fscore::kFatEnd);
  FatSetEntry(0x12345678, 8, kFatType32, fat);
  EXPECT_EQ(zbits::GetLE32(fat + 8 * 4), 0xA2345678u);
  EXPECT_EQ(FatGetEntry(8, 7, fat), 0u);
}

// A disk with two 7-sector FAT12 copies from sector 1 whose entries are
// their index + 1; the first copy is behind a fault injector.
class FatCacheOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    m_mem = std::make_shared<bio::CMemoryDisk>(8192);
    std::vector<std::uint8_t> fat(7 * 512);
    for (std::uint32_t i = 0; i < 7 * 512 * 2 / 3; ++i) FatSetEntry(i + 1, i, kFatType12, fat.data());
    m_mem->Poke(512, fat.data(), fat.size());
    m_mem->Poke(8 * 512, fat.data(), fat.size());
    m_faulty = std::make_shared<bio::CFaultyDisk>(m_mem);
    m_disks.AddDevice(m_faulty);
    m_disks.Start();
    ASSERT_EQ(GetDriveParameters(0x80, &m_drive, 0), 0u);
  }
  std::uint32_t OnDisk(std::uint32_t copy, std::uint32_t entry) {
    std::vector<std::uint8_t> fat(7 * 512);
    m_mem->Peek((1 + copy * 7) * 512, fat.data(), fat.size());
    return FatGetEntry(entry, kFatType12, fat.data());
  }
  std::shared_ptr<bio::CMemoryDisk> m_mem;
  std::shared_ptr<bio::CFaultyDisk> m_faulty;
  CCoreDisks m_disks;
  DriveParams m_drive{};
};

TEST_F(FatCacheOnDisk, WindowsLoadsAndWritesToEveryCopy) {
  FatCache* c = FatCacheOpen(&m_drive, 1, 7, kFatType12, 2, 5);
  ASSERT_NE(c, nullptr);
  // A largest window of 5 sectors holds whole FAT12 entry triples: 3 sectors.
  EXPECT_EQ(c->windowSectors, 3u);
  EXPECT_EQ(c->entriesPerWindow, 1024u);
  std::uint32_t v = 0;
  ASSERT_TRUE(FatCacheRead(c, 1500, &v));
  EXPECT_EQ(v, 1501u);
  EXPECT_EQ(c->firstEntry, 1024u);
  ASSERT_TRUE(FatCacheRead(c, 2047, &v));
  EXPECT_EQ(v, 2048u);
  // The last window reaches past the FAT's end (entry 2,389): it is read as
  // far as the FAT goes, the rest is free.
  ASSERT_TRUE(FatCacheRead(c, 2100, &v));
  EXPECT_EQ(v, 2101u);
  ASSERT_TRUE(FatCacheRead(c, 2500, &v));
  EXPECT_EQ(v, 0u);
  // An entry past the FAT's end fails and keeps the loaded window.
  EXPECT_FALSE(FatCacheLoad(4000, c));
  EXPECT_EQ(c->firstEntry, 2048u);
  EXPECT_EQ(FatCacheGet(4000, c), 0u);
  // A change reaches both copies.
  ASSERT_TRUE(FatCacheSet(0x777, 10, c));
  ASSERT_TRUE(FatCacheClose(&c));
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(OnDisk(0, 10), 0x777u);
  EXPECT_EQ(OnDisk(1, 10), 0x777u);
  EXPECT_EQ(OnDisk(1, 11), 12u);
}

TEST_F(FatCacheOnDisk, AFailedWriteOfTheSecondCopyFailsTheFlush) {
  FatCache* c = FatCacheOpen(&m_drive, 1, 7, kFatType12, 2, 3);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(FatCacheSet(0x555, 3, c));
  m_faulty->AddBadSector(8);  // the second copy's first sector
  EXPECT_FALSE(FatCacheFlush(c));
  EXPECT_TRUE(c->cacheFlags & fscore::kFatCacheDirty);
  m_faulty->ClearBadSectors();
  EXPECT_TRUE(FatCacheClose(&c));
  EXPECT_EQ(OnDisk(1, 3), 0x555u);
}

TEST_F(FatCacheOnDisk, AnUnreadableWindowIsAnErrorNotAFreeCluster) {
  FatCache* c = FatCacheOpen(&m_drive, 1, 7, kFatType12, 2, 3);
  ASSERT_NE(c, nullptr);
  m_faulty->AddBadSector(4);  // inside the second window
  std::uint32_t v = 99;
  EXPECT_FALSE(FatCacheRead(c, 1100, &v));
  EXPECT_FALSE(FatCacheSet(5, 1100, c));
  ASSERT_TRUE(FatCacheRead(c, 10, &v));
  EXPECT_EQ(v, 11u);
  EXPECT_TRUE(FatCacheClose(&c));
}

// A FAT16 volume of 8 clusters of one sector: the FAT at sector 1, data
// from sector 2.
class ChainOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = m_disks.AddFaultyMemory(8192);
    m_mem = d.mem;
    m_faulty = d.faulty;
    m_disks.Start();
    ASSERT_EQ(GetDriveParameters(0x80, &m_drive, 0), 0u);
    for (std::uint32_t s = 2; s < 12; ++s) {
      std::uint8_t data[512];
      std::memset(data, static_cast<int>(s), sizeof data);
      m_mem->Poke(s * 512, data, sizeof data);
    }
  }
  void Chain(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> links) {
    std::uint8_t fat[512] = {};
    for (auto [c, next] : links) FatSetEntry(next, c, kFatType16, fat);
    m_mem->Poke(512, fat, sizeof fat);
  }
  std::shared_ptr<bio::CMemoryDisk> m_mem;
  std::shared_ptr<bio::CFaultyDisk> m_faulty;
  CCoreDisks m_disks;
  DriveParams m_drive{};
};

TEST_F(ChainOnDisk, ReadsAChainAndRefusesLoopsAndFailedReads) {
  Chain({{2, 5}, {5, 3}, {3, 0xFFFF}});
  FatCache* c = FatCacheOpen(&m_drive, 1, 1, kFatType16, 1, 254);
  ASSERT_NE(c, nullptr);
  std::vector<std::uint8_t> buffer;
  std::uint32_t entries = 0;
  ASSERT_EQ(FatReadChain(0, 2, 1, 2, &entries, &buffer, c, 9), 0u);
  EXPECT_EQ(entries, 3u * 16);
  ASSERT_EQ(buffer.size(), 3u * 512);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(buffer[512], 5);
  EXPECT_EQ(buffer[1024], 3);
  // A failed read (the I/O error 128 among them) ends the walk with it.
  m_faulty->AddBadSector(5);
  buffer.clear();
  EXPECT_EQ(FatReadChain(0, 2, 1, 2, &entries, &buffer, c, 9), fscore::kCodeIoError);
  m_faulty->ClearBadSectors();
  FatCacheClose(&c);
  // A chain that loops, or leaves the volume's clusters, is a damaged tree.
  Chain({{2, 3}, {3, 2}});
  c = FatCacheOpen(&m_drive, 1, 1, kFatType16, 1, 254);
  buffer.clear();
  EXPECT_EQ(FatReadChain(0, 2, 1, 2, &entries, &buffer, c, 9), fscore::kCodeBadDirTree);
  FatCacheClose(&c);
  Chain({{2, 40}});
  c = FatCacheOpen(&m_drive, 1, 1, kFatType16, 1, 254);
  buffer.clear();
  EXPECT_EQ(FatReadChain(0, 2, 1, 2, &entries, &buffer, c, 9), fscore::kCodeBadDirTree);
  FatCacheClose(&c);
}

TEST(Bitmaps, BitsAndRanges) {
  std::uint8_t map[4] = {};
  BitmapSetBit(1, 9, map);
  EXPECT_EQ(map[1], 0x02);
  EXPECT_EQ(BitmapTestBit(9, map), 1u);
  BitmapFillRange(0xFF, 3, 20, map);
  EXPECT_EQ(map[0], 0xF8);
  EXPECT_EQ(map[1], 0xFF);
  EXPECT_EQ(map[2], 0x7F);
  BitmapFillRange(0, 4, 8, map);
  EXPECT_EQ(map[0], 0x08);
  EXPECT_EQ(map[1], 0xF0);
  BitmapSetBit(0, 20, map);
  EXPECT_EQ(BitmapTestBit(20, map), 0u);
}

// DiskRWMapped on a disk that may skip free sectors: the transfers it makes
// follow the map and the drive's gap limit.
TEST(DiskRWMapped, RunsFollowTheMapAndTheGapLimit) {
  CCoreDisks disks;
  const auto [mem, counted] = disks.AddFaultyMemory(8192);
  disks.Start();
  DriveParams drive{};
  ASSERT_EQ(GetDriveParameters(0x80, &drive, 0), 0u);
  std::vector<std::uint8_t> data(3 * 512, 0x5A);
  const std::uint8_t usedFreeUsed = 0x05;
  struct Case {
    std::uint8_t flags;
    std::int32_t gap;
    int writes;
  } cases[] = {{bio::kIoWriteTested, 1, 1}, {bio::kIoWriteTested, 0, 2}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    drive.ioFlags = c.flags;
    drive.writeSlowdown = c.gap;
    const int before = counted->writes();
    ASSERT_EQ(DiskRWMapped(bio::kAbsWrite, &drive, 10, 3, data.data(), &usedFreeUsed), 0u);
    EXPECT_EQ(counted->writes() - before, c.writes);
  }
  // An image target keeps only the used sectors, one after another.
  std::vector<std::uint8_t> three(3 * 512);
  for (int i = 0; i < 3; ++i) std::memset(three.data() + i * 512, 'a' + i, 512);
  drive.ioFlags = fscore::kIoPackedImage;
  ASSERT_EQ(DiskRWMapped(bio::kAbsWrite, &drive, 20, 3, three.data(), &usedFreeUsed), 0u);
  std::uint8_t packed[2 * 512];
  mem->Peek(20 * 512, packed, sizeof packed);
  EXPECT_EQ(packed[0], 'a');
  EXPECT_EQ(packed[512], 'c');
  std::vector<std::uint8_t> back(3 * 512, 0);
  ASSERT_EQ(DiskRWMapped(0, &drive, 20, 3, back.data(), &usedFreeUsed), 0u);
  EXPECT_EQ(back[0], 'a');
  EXPECT_EQ(back[2 * 512], 'c');
}

TEST(SectorWriteTest, ContentsSurviveAndAMismatchIsAnIoError) {
  CCoreDisks disks;
  const auto [mem, faulty] = disks.AddFaultyMemory(8192);
  disks.Start();
  DriveParams drive{};
  ASSERT_EQ(GetDriveParameters(0x80, &drive, 0), 0u);
  std::vector<std::uint8_t> before(4 * 512);
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(i * 7);
  mem->Poke(8 * 512, before.data(), before.size());
  std::vector<std::uint8_t> data(4 * 512), compare(4 * 512);
  EXPECT_EQ(SectorWriteTest(&drive, 8, 4, data.data(), compare.data()), 0u);
  // The second read (of what the test wrote) comes back with a bit off.
  faulty->FlipBitAtRead(faulty->reads() + 2, 100, 3);
  EXPECT_EQ(SectorWriteTest(&drive, 8, 4, data.data(), compare.data()), fscore::kCodeIoError);
  std::vector<std::uint8_t> after(4 * 512);
  mem->Peek(8 * 512, after.data(), after.size());
  EXPECT_EQ(after, before);
  // Without a compare buffer only the read is made.
  const int writes = faulty->writes();
  EXPECT_EQ(SectorWriteTest(&drive, 8, 4, data.data(), nullptr), 0u);
  EXPECT_EQ(faulty->writes(), writes);
}

}  // namespace
