#include "engine/model/Geometry.h"
#include "engine/model/PartitionRecord.h"

#include <gtest/gtest.h>

namespace {
const CChsGeometry kStd{255, 63};

TEST(Geometry, StandardConversions) {
  EXPECT_EQ(ChsToLba(kStd, 1, 0, 1), 16065u);
  std::uint16_t c;
  std::uint8_t h, s;
  ASSERT_TRUE(LbaToChs(kStd, 16064, &c, &h, &s));
  EXPECT_EQ(c, 0);
  EXPECT_EQ(h, 254);
  EXPECT_EQ(s, 63);
  EXPECT_FALSE(LbaToChs(kStd, 0, nullptr, &h, &s));
  EXPECT_EQ(CylinderStart(kStd, 100), 0u);
  EXPECT_EQ(AlignEndBefore(kStd, 100), 16064u);
  EXPECT_EQ(NextCylinderStart(kStd, 100), 16065u);
  EXPECT_EQ(LastSectorOfCylinder(kStd, 16065), 2 * 16065u - 1);
  EXPECT_EQ(AlignEndBefore(kStd, 2 * 16065 + 5), 16065u * 2 - 1);
}

TEST(Geometry, NoGeometryGivesZeros) {
  CChsGeometry none{0, 0};
  EXPECT_EQ(LbaToCylinder(none, 12345), 0u);
  EXPECT_EQ(LbaToHead(none, 12345), 0);
  EXPECT_EQ(LbaToSector(none, 12345), 0);
}

TEST(Geometry, ExtendedTypeAndCylinderLimit) {
  const std::uint32_t spc = kStd.SectorsPerCylinder();
  EXPECT_EQ(GetExtendedPartitionType(kStd, 63, 1023 * spc - 63 - 1), 0x05);
  EXPECT_EQ(GetExtendedPartitionType(kStd, 63, 1024 * spc - 63), 0x0F) << "ends exactly at cylinder 1023's end";
  std::uint8_t chs[3];
  EncodeEntryChs(kStd, 1024 * spc, chs);
  EXPECT_EQ(chs[0], 254);
  EXPECT_EQ(chs[1], 0xFF);
  EXPECT_EQ(chs[2], 0xFF);
  EncodeEntryChs(kStd, 2048, chs);  // cylinder 0, head 32, sector 33
  EXPECT_EQ(chs[0], 32);
  EXPECT_EQ(chs[1], 33);
  EXPECT_EQ(chs[2], 0);
  EncodeEntryChs(kStd, 1023 * spc, chs);  // cylinder 1023 is still addressable
  EXPECT_EQ(chs[1], 0xC1);
  EXPECT_EQ(chs[2], 0xFF);
}

TEST(Geometry, FloorLog2) {
  struct Case { std::uint32_t in, out; } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {512, 9}, {4096, 12}, {0xFFFFFFFF, 31}};
  for (auto c : cases) EXPECT_EQ(FloorLog2(c.in), c.out) << c.in;
}

TEST(PartitionRecord, FieldsLandAtTheirOffsets) {
  PartitionRecord r{};
  r.firstSector = 0x11223344;
  r.handle = 0xAABBCCDD;
  r.target.objectId = 7;
  unsigned char raw[457];
  ASSERT_TRUE(StoreRecord(r, raw, sizeof raw));
  EXPECT_EQ(zbits::GetLE32(raw + 16), 0x11223344u);
  EXPECT_EQ(zbits::GetLE32(raw + 453), 0xAABBCCDDu);
  EXPECT_EQ(zbits::GetLE32(raw + 297 + 92), 7u);
}
}  // namespace
