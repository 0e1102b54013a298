/*
 * Checks the readers that hand out content in 2,048-byte blocks: rounding and padding of sizes,
 * the status codes for bad input, and the reference count that ends a reader's life.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cdb/Ccdb_ContentReader.h"
#include "tests/fixtures/Fixtures.h"

namespace {

TEST(CdbContentReader, PartialLastBlockIsZeroPadded) {
  testrig::TempDir dir;
  std::string data(5000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  testrig::WriteFile(dir.File("f"), data);
  Ccdb_FileReader reader(dir.File("f").c_str());
  ASSERT_EQ(reader.GetInitStatus(), 0);
  // 5,000 bytes are two full blocks and 904 bytes more, so block 2 holds bytes 4,096 to 4,999 and
  // then zeros.
  EXPECT_EQ(reader.GetSizeInLBs(), 3u);
  EXPECT_EQ(reader.GetSize(), 5000u);
  uint8_t block[2048];
  ASSERT_EQ(reader.GetData(2, block), 0);
  EXPECT_EQ(std::memcmp(block, data.data() + 4096, 904), 0);
  for (int i = 904; i < 2048; ++i) ASSERT_EQ(block[i], 0) << i;
  ASSERT_EQ(reader.GetData(0, block), 0);
  EXPECT_EQ(std::memcmp(block, data.data(), 2048), 0);
  // Blocks count from 0, so 3 is the first one past the end.
  EXPECT_EQ(reader.GetData(3, block), 22);
}

TEST(CdbContentReader, EmptyFileHasNoBlocksAndLongNamesAreRefused) {
  testrig::TempDir dir;
  testrig::WriteFile(dir.File("empty"), "");
  Ccdb_FileReader reader(dir.File("empty").c_str());
  ASSERT_EQ(reader.GetInitStatus(), 0);
  EXPECT_EQ(reader.GetSizeInLBs(), 0u);
  uint8_t block[2048];
  EXPECT_EQ(reader.GetData(0, block), 22);
  std::string longName(1024, 'a');
  Ccdb_FileReader bad(longName.c_str());
  EXPECT_EQ(bad.GetInitStatus(), 22);
  Ccdb_FileReader null(static_cast<const char*>(nullptr));
  EXPECT_EQ(null.GetInitStatus(), 22);
}

TEST(CdbContentReader, FileThatShrankAfterLayoutIsAnError) {
  testrig::TempDir dir;
  testrig::WriteFile(dir.File("f"), std::string(3 * 2048, 'q'));
  Ccdb_FileReader reader(dir.File("f").c_str());
  ASSERT_EQ(reader.GetInitStatus(), 0);
  // The reader took its size from 6,144 bytes. Block 0 now has only 100 bytes behind it, which
  // must give an error and not zero padding.
  testrig::WriteFile(dir.File("f"), std::string(100, 'q'));
  uint8_t block[2048];
  EXPECT_EQ(reader.GetData(0, block), 34);
}

TEST(CdbContentReader, ZeroAndForwardingReaders) {
  Ccdb_ZeroFileReader zero(1, 0);
  EXPECT_EQ(zero.GetSizeInLBs(), 1u);
  uint8_t block[2048];
  // Filled with 0xFF first, so that a zero afterwards can only come from the reader.
  std::memset(block, 0xFF, sizeof block);
  CDB_CONTENT_NAME name{};
  // Block 77 lies beyond the reported size of one block, yet this reader answers it.
  ASSERT_EQ(zero.GetData(77, block, &name), 0);
  EXPECT_EQ(block[0], 0);
  EXPECT_STREQ(name.name.n, "Virtual file");
  Ccdb_VirtualFileReader forward(&zero);
  EXPECT_EQ(forward.GetSizeInLBs(), 1u);
  EXPECT_EQ(forward.GetData(0, block), 0);
  Ccdb_VirtualFileReader none(nullptr);
  EXPECT_EQ(none.GetInitStatus(), 22);
}

TEST(CdbContentReader, TrackReaderIsReleasedAtZero) {
  auto* reader = new Ccdb_BaseDataReader();
  // A new reader already counts its creator, so the first AddRef gives 2 and two releases are
  // needed.
  EXPECT_EQ(reader->AddRef(), 2);
  EXPECT_EQ(reader->Release(), 1);
  EXPECT_EQ(reader->Release(), 0);  // destroyed; ASan reports a leak otherwise
}

}  // namespace
