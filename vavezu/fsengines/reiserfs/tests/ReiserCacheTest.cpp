// The ReiserFS engine's device record and buffer cache: the regions a
// copy-and-resize reads and writes, what is and is not written, a cache
// that forgets, the fixed budget of buffer data, and volumes it opens or
// refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "vavezu/core/CoreState.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"

namespace {

class ReiserCache : public ::testing::Test {
 protected:
  void SetUp() override {
    m_disk = m_disks.AddFaultyMemory(200000);
    m_disks.Start();
    ASSERT_EQ(GetDriveParameters(0x80, &m_device.source, 0), 0u);
    m_device.target = m_device.source;
    m_device.sectorsPerBlock = 8;
    m_device.sourceFirst = 100;
    m_device.writable = true;
  }
  void TearDown() override { ReiserFreeBuffers(); }
  // Marks a sector of the memory disk with a byte.
  void Mark(std::uint64_t sector, char c) { m_disk.mem->Poke(sector * 512, &c, 1); }
  char At(std::uint64_t sector) const {
    char c = 0;
    m_disk.mem->Peek(sector * 512, &c, 1);
    return c;
  }

  CCoreDisks m_disks;
  CCoreDisks::FaultyMemory m_disk;
  ReiserDevice m_device;
};

// With a target region, blocks below the limit are read from it and the
// others from the source; every write goes to the target.
TEST_F(ReiserCache, TargetRegionStandsInForTheSource) {
  m_device.targetFirst = 5000;
  m_device.targetLimit = 100;
  Mark(5000 + 99 * 8, 'T');
  Mark(100 + 99 * 8, 's');
  Mark(5000 + 100 * 8, 't');
  Mark(100 + 100 * 8, 'S');
  for (std::uint32_t block : {99u, 100u}) {
    ReiserBuffer* b = ReiserReadBlock(&m_device, block, 4096);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data[0], block == 99 ? 'T' : 'S');
    b->data[0] = static_cast<char>('0' + block % 10);
    b->state |= reiserfs::kDirty;
    EXPECT_EQ(ReiserWriteBlock(b), 0u);
    ReiserReleaseBlock(b);
  }
  EXPECT_EQ(At(5000 + 99 * 8), '9');
  EXPECT_EQ(At(5000 + 100 * 8), '0');
  EXPECT_EQ(At(100 + 100 * 8), 'S') << "the source is never written";
}

TEST_F(ReiserCache, WritesOnlyWhatIsDirtyAndUpToDate) {
  ReiserBuffer* b = ReiserGetBlock(&m_device, 7, 4096);
  ASSERT_NE(b, nullptr);
  b->state = reiserfs::kDirty;  // new contents not complete
  const int writes = m_disk.faulty->writes();
  EXPECT_EQ(ReiserWriteBlock(b), 0u);
  EXPECT_EQ(m_disk.faulty->writes(), writes);
  // A device opened read-only refuses a write whatever its buffer says.
  b->state = reiserfs::kDirty | reiserfs::kUpToDate;
  m_device.writable = false;
  EXPECT_NE(ReiserWriteBlock(b), 0u);
  EXPECT_EQ(m_disk.faulty->writes(), writes);
  ReiserReleaseBlock(b);
}

TEST_F(ReiserCache, InvalidatedBlocksAreReadAgain) {
  Mark(100 + 3 * 8, 'a');
  ReiserBuffer* b = ReiserReadBlock(&m_device, 3, 4096);
  ASSERT_NE(b, nullptr);
  ReiserReleaseBlock(b);
  Mark(100 + 3 * 8, 'b');
  b = ReiserReadBlock(&m_device, 3, 4096);
  EXPECT_EQ(b->data[0], 'a') << "cached";
  ReiserReleaseBlock(b);
  ReiserInvalidateBuffers(&m_device);
  b = ReiserReadBlock(&m_device, 3, 4096);
  EXPECT_EQ(b->data[0], 'b');
  ReiserReleaseBlock(b);
}

// Past the budget the cache writes dirty buffers back and reuses them
// instead of growing; nothing is lost on the way.
TEST_F(ReiserCache, StaysWithinItsBudget) {
  constexpr std::uint32_t kSize = 65536, kBlocks = 1500;  // twice the budget
  static_assert(std::size_t{kSize} * kBlocks > reiserfs::kCacheBudget);
  m_device.sectorsPerBlock = kSize / 512;
  m_device.sourceFirst = 0;
  for (std::uint32_t block = 0; block < kBlocks; ++block) {
    ReiserBuffer* b = ReiserGetBlock(&m_device, block, kSize);
    ASSERT_NE(b, nullptr) << block;
    b->data[0] = static_cast<char>('A' + block % 26);
    b->state |= reiserfs::kUpToDate | reiserfs::kDirty;
    ReiserReleaseBlock(b);
  }
  EXPECT_LE(ReiserBufferBytes(), reiserfs::kCacheBudget);
  EXPECT_EQ(ReiserFlushAll(&m_device), 0u);
  for (std::uint32_t block = 0; block < kBlocks; ++block)
    ASSERT_EQ(At(std::uint64_t{block} * (kSize / 512)), static_cast<char>('A' + block % 26)) << block;
}

TEST_F(ReiserCache, OpensByTheSuperBlockItFinds) {
  std::uint32_t error = 0;
  // Nothing there: refused, and nothing is left allocated.
  EXPECT_EQ(ReiserOpen(0x80, 0, 100, &error, 0), nullptr);
  EXPECT_EQ(error, fscore::kCodeBadFsData);
  EXPECT_EQ(ReiserBuffersMade(), 0u);
  // A super block at 8 KB with 1 KiB blocks is read again as block 8.
  std::uint8_t super[512] = {};
  zbits::PutLE32(super, 4000);          // blocks
  zbits::PutLE32(super + 4, 100);       // free
  zbits::PutLE32(super + 8, 50);        // root
  zbits::PutLE16(super + 44, 1024);
  zbits::PutLE16(super + 50, 1);
  std::memcpy(super + 52, "ReIsEr2Fs", 9);
  zbits::PutLE16(super + 70, 1);
  m_disk.mem->Poke((100 + 16) * 512, super, sizeof super);
  ReiserVolume* v = ReiserOpen(0x80, 0, 100, &error, 0);
  ASSERT_NE(v, nullptr) << error;
  EXPECT_EQ(v->superBlock, 8u);
  EXPECT_EQ(v->blockSize, 1024u);
  EXPECT_EQ(v->device->sectorsPerBlock, 2u);
  EXPECT_EQ(v->version, 2);
  EXPECT_EQ(ReiserBitmapBlock(*v, 1), 10u) << "old placement: bitmap blocks in a row";
  ReiserFree(v);
  // Counts that cannot hold together are not trusted.
  zbits::PutLE16(super + 70, 3);
  m_disk.mem->Poke((100 + 16) * 512, super, sizeof super);
  EXPECT_EQ(ReiserOpen(0x80, 0, 100, &error, 0), nullptr);
  EXPECT_EQ(error, reiserfs::kErrBadVolume);
}

}  // namespace
