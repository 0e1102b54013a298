// The in-memory test disk reads back what was written, zeros where nothing
// was, whatever the mix of whole blocks, parts of blocks and zeros.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bio/TestDisks.h"

namespace {

constexpr std::uint64_t kBlock = 65536;

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
  return v;
}

std::vector<std::uint8_t> Read(bio::CMemoryDisk& d, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> v(n, 0xEE);
  EXPECT_EQ(d.ReadAt(v.data(), n, offset), static_cast<std::int64_t>(n));
  return v;
}

TEST(MemoryDisk, ReadsBackEveryMixOfDataAndZeros) {
  bio::CMemoryDisk d(2048);  // 1 MiB: 16 blocks
  const std::vector<std::uint8_t> zeros(3 * kBlock, 0);
  // Zeros over blocks never written, whole and in part.
  ASSERT_EQ(d.WriteAt(zeros.data(), 2 * kBlock + 700, 300), static_cast<std::int64_t>(2 * kBlock + 700));
  EXPECT_EQ(Read(d, 0, 3 * kBlock), zeros);
  // Data into part of a block never written, then a whole block.
  const std::vector<std::uint8_t> part = Bytes(1000, 3), whole = Bytes(kBlock, 9);
  ASSERT_EQ(d.WriteAt(part.data(), part.size(), 4 * kBlock + 100), 1000);
  ASSERT_EQ(d.WriteAt(whole.data(), whole.size(), 6 * kBlock), static_cast<std::int64_t>(kBlock));
  std::vector<std::uint8_t> expected(kBlock, 0);
  std::copy(part.begin(), part.end(), expected.begin() + 100);
  EXPECT_EQ(Read(d, 4 * kBlock, kBlock), expected);
  EXPECT_EQ(Read(d, 6 * kBlock, kBlock), whole);
  // Zeros over data clear it; a write across a written and an unwritten
  // block keeps both halves.
  ASSERT_EQ(d.WriteAt(zeros.data(), 200, 4 * kBlock + 150), 200);
  std::fill(expected.begin() + 150, expected.begin() + 350, 0);
  EXPECT_EQ(Read(d, 4 * kBlock, kBlock), expected);
  const std::vector<std::uint8_t> across = Bytes(3000, 5);
  ASSERT_EQ(d.WriteAt(across.data(), across.size(), 7 * kBlock - 1000), 3000);
  EXPECT_EQ(Read(d, 7 * kBlock - 1000, 3000), across);
  EXPECT_EQ(Read(d, 7 * kBlock + 2000, 100), std::vector<std::uint8_t>(100, 0));
  // Nothing lands past the disk's end.
  EXPECT_EQ(d.WriteAt(whole.data(), 1024, 2048 * 512 - 512), 512);
  EXPECT_EQ(d.ReadAt(expected.data(), 1024, 2048 * 512), 0);
}

}  // namespace
