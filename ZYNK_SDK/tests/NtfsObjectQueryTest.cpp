// Per-object queries on the volume ntfs-3g filled with object ids, reparse
// points, a sparse file and a file whose names fill extension records: the
// driver returns the bytes ntfs-3g stored, within the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/tests/SmallVolume.h"

namespace {

class NtfsObjectQuery : public NtfsSmallVolume {
 protected:
  std::uint32_t Call(std::uint32_t code, const std::string& path, std::vector<std::uint8_t>* out,
                     std::uint32_t* returned) {
    std::vector<char> text(path.begin(), path.end());
    text.push_back('\0');
    ZYNK::t_RecordBuffer buffer{text.data(), std::uint32_t(text.size())};
    const ZHandle h = ZYNK::RegisterRecordBuffer(&buffer);
    std::uint8_t in[8];
    zbits::PutLE32(in, ZYNK::STR_CHAR);
    zbits::PutLE32(in + 4, h);
    const std::uint32_t rc = m_zynk->FsIoControl(code - 1, in, sizeof in, out->data(), std::uint32_t(out->size()),
                                                 returned);
    ZYNK::UnregisterRecordBuffer(h);
    return rc;
  }
};

TEST_F(NtfsObjectQuery, ObjectIdsAndReparseDataAsNtfs3gStoredThem) {
  std::vector<std::uint8_t> out(64);
  std::uint32_t returned = 0;
  ASSERT_EQ(Call(ZYNK::IOCTL_GET_OBJECT_ID2, "/a.txt", &out, &returned), 0u);
  ASSERT_EQ(returned, 16u);
  const std::uint8_t id[16] = {1, 0, 0, 0x80, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out.data(), id, 16), 0);
  ASSERT_EQ(Call(ZYNK::IOCTL_GET_OBJECT_ID2, "/many", &out, &returned), 0u);
  EXPECT_EQ(returned, 0u);  // none
  ASSERT_EQ(Call(ZYNK::IOCTL_GET_REPARSE_POINT2, "/r1.txt", &out, &returned), 0u);
  ASSERT_EQ(returned, 12u);
  EXPECT_EQ(zbits::GetLE32(out.data()), 0x8000001Bu);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 8, 4), "abcd");
  std::vector<std::uint8_t> small(4);
  EXPECT_EQ(Call(ZYNK::IOCTL_GET_REPARSE_POINT2, "/r2.txt", &small, &returned), ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(zbits::GetLE32(small.data()), 0x80000005u);
}

TEST_F(NtfsObjectQuery, SizesAttributesAndRawRecords) {
  std::vector<std::uint8_t> out(64 * 1024);
  std::uint32_t returned = 0;
  // A sparse file: 1 MiB of data, one cluster stored.
  ASSERT_EQ(Call(ZYNK::IOCTL_GET_STREAM_SIZES2, "/sparse.bin", &out, &returned), 0u);
  EXPECT_EQ(returned, 32u);
  EXPECT_EQ(zbits::GetLE64(out.data() + 8), 1u << 20);
  EXPECT_EQ(zbits::GetLE64(out.data() + 24), 4096u);
  ASSERT_EQ(Call(ZYNK::IOCTL_GET_STREAM_SIZES2, "/a.txt", &out, &returned), 0u);
  EXPECT_EQ(zbits::GetLE64(out.data()), 0u);  // resident
  EXPECT_EQ(zbits::GetLE64(out.data() + 8), 2u);
  // The attribute word and one flags word per name.
  ASSERT_EQ(Call(ZYNK::IOCTL_GET_ATTRIBUTES2, "/sparse.bin", &out, &returned), 0u);
  EXPECT_EQ(returned, 8u);
  EXPECT_TRUE(zbits::GetLE32(out.data()) & 0x200);
  // 61 names need extension records: the base record and those follow.
  ASSERT_EQ(Call(ZYNK::IOCTL_GET_FILE_RECORDS2, "/alist/target.txt", &out, &returned), 0u);
  const std::uint32_t count = zbits::GetLE32(out.data() + 4), size = zbits::GetLE32(out.data() + 8);
  EXPECT_GT(count, 1u);
  ASSERT_EQ(returned, 12 + count * size);
  for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(std::memcmp(out.data() + 12 + i * size, "FILE", 4), 0) << i;
  std::vector<std::uint8_t> one(12 + size);
  EXPECT_EQ(Call(ZYNK::IOCTL_GET_FILE_RECORDS2, "/alist/target.txt", &one, &returned), ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 12 + size);
  // A stream list of a directory names its index attributes, not data.
  ASSERT_EQ(Call(ZYNK::IOCTL_GET_STREAMS2, "/many", &out, &returned), 0u);
  bool allocation = false;
  for (std::uint32_t at = 0;;) {
    const std::uint32_t type = zbits::GetLE32(out.data() + at + 8);
    if (type == 0xA0) allocation = true;
    // Names, indexes and their bitmaps are not data streams.
    const bool meta = type == 0x10 || type == 0x20 || type == 0x30 || type == 0x90 || type == 0xA0 || type == 0xB0;
    EXPECT_EQ(zbits::GetLE16(out.data() + at + 14) & 1, meta ? 0 : 1) << type;
    const std::uint32_t next = zbits::GetLE32(out.data() + at);
    if (next == 0) break;
    at += next;
  }
  EXPECT_TRUE(allocation);
}

}  // namespace
