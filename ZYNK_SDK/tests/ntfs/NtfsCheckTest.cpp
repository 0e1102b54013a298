// The driver's check of NTFS volumes: sound volumes (ours and mkntfs's)
// report no errors and the figures ntfsinfo gives; a cluster in use that
// $Bitmap calls free is an error, one marked used that nothing uses a minor
// one; the check never writes, also when asked to repair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::RunTool;

ZYNK::CHKDSK_INFO Check(const std::string& image, std::uint32_t* rc, bool repair = false) {
  fattest::CFileDevice device(image, 512, false);
  ZYNK::CHKDSK_INFO report{};
  *rc = ZYNK::CZYNK::CheckFs(0x2, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device, ZYNK_GetTimeService(),
                             nullptr, repair, false, report);
  EXPECT_EQ(device.writes, 0u);
  return report;
}

using ntfstest::NumberAfter;

// Flips the $Bitmap bit of a cluster in the image.
using ntfstest::FlipBit;

TEST(NtfsCheck, SoundVolumesAndDamage) {
  ZREQUIRE_TOOL("ntfsinfo");
  testrig::TempDir dir;
  const std::string ours = dir.File("ours.img");
  ASSERT_EQ(ntfstest::MakeFormattedImage(ours, 64ULL << 20, 4096), 0u);
  const std::string theirs = testrig::PrivateCopy("ntfs-geometry-2048", dir);
  ASSERT_FALSE(theirs.empty());
  for (const std::string& image : {ours, theirs}) {
    SCOPED_TRACE(image);
    std::uint32_t rc = 0;
    const ZYNK::CHKDSK_INFO r = Check(image, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(std::uint32_t(r.status), 0u);
    EXPECT_EQ(std::uint32_t(r.fsType), 2u);
    const auto info = RunTool({"ntfsinfo", "-m", image});
    EXPECT_EQ(std::uint32_t(r.totalUnits), NumberAfter(info.out, "Volume Size in Clusters: "));
    EXPECT_EQ(std::uint32_t(r.freeUnits), NumberAfter(info.out, "Free Clusters: "));
    EXPECT_EQ(r.majorVersion, 3u);
    EXPECT_GE(std::uint32_t(r.files), 13u);
    EXPECT_GT(std::uint64_t(r.logBytes), 0u);
  }
  // Where $Bitmap lies, and a cluster nothing uses.
  std::uint64_t bitmapLcn = 0, freeCluster = 0;
  {
    fattest::CMounted m(theirs, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    std::vector<char> path = {'/', '$', 'B', 'i', 't', 'm', 'a', 'p', 0};
    ZYNK::t_RecordBuffer buffer{path.data(), std::uint32_t(path.size())};
    const ZHandle h = ZYNK::RegisterRecordBuffer(&buffer);
    std::uint8_t in[32] = {}, out[64] = {};
    zbits::PutLE32(in, ZYNK::STR_CHAR);
    zbits::PutLE32(in + 4, h);
    std::uint32_t returned = 0;
    ASSERT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_GET_RETRIEVAL_POINTERS2 - 1, in, sizeof in, out, sizeof out, &returned),
              0u);
    ZYNK::UnregisterRecordBuffer(h);
    bitmapLcn = zbits::GetLE32(out + 12);
    std::uint8_t start[4] = {}, bits[8 + 8192];
    ASSERT_EQ(m.z()->FsIoControl(ZYNK::IOCTL_GET_VOLUME_BITMAP, start, 4, bits, sizeof bits, &returned), 0u);
    for (std::uint64_t c = 20000; c < 8 * (returned - 8); ++c) {
      if (!((bits[8 + c / 8] >> (c % 8)) & 1)) {
        freeCluster = c;
        break;
      }
    }
    ASSERT_NE(freeCluster, 0u);
  }
  // Marked used, used by nothing: minor.
  FlipBit(theirs, bitmapLcn, 2048, freeCluster);
  std::uint32_t rc = 0;
  EXPECT_EQ(std::uint32_t(Check(theirs, &rc).status), 4u);
  EXPECT_EQ(rc, 0u);
  FlipBit(theirs, bitmapLcn, 2048, freeCluster);
  // The boot area marked free: an error, not fixed even when a repair is
  // asked for, and the volume is left as it was.
  FlipBit(theirs, bitmapLcn, 2048, 0);
  const std::string before = testrig::Sha256(theirs);
  EXPECT_EQ(std::uint32_t(Check(theirs, &rc, true).status), 2u);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(testrig::Sha256(theirs), before);
  // Other kinds are not built.
  fattest::CFileDevice device(theirs, 512, true);
  ZYNK::CHKDSK_INFO report{};
  EXPECT_EQ(ZYNK::CZYNK::CheckFs(0x40, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device,
                                 ZYNK_GetTimeService(), nullptr, false, false, report),
            ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(std::uint32_t(report.status), 1u);
}

}  // namespace
