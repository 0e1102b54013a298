// The driver's check of HFS+ volumes: sound volumes report no errors and
// the figures sleuthkit's fsstat reads from them; a used block that no file
// names is a minor finding, a file's block marked free or a damaged
// catalog an error; the check never writes, also when asked to repair.
#include <gtest/gtest.h>

#include <string>

#include "ZYNK_SDK/tests/hfs/HfsTestKit.h"

namespace {

ZYNK::CHKDSK_INFO Check(const std::string& image, std::uint32_t* rc, bool repair = false) {
  fattest::CFileDevice device(image, 512, false);
  ZYNK::CHKDSK_INFO report{};
  *rc = ZYNK::CZYNK::CheckFs(ZYNK::ZYNK_FS_HFSPLUS, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device,
                             ZYNK_GetTimeService(), nullptr, repair, false, report);
  EXPECT_EQ(device.writes, 0u);
  return report;
}

// The number after `key` in fsstat's output.
std::uint64_t Figure(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

TEST(HfsCheck, SoundVolumesReportWhatFsstatReads) {
  ZREQUIRE_TOOL("fsstat");
  for (const char* name : {"plain", "journal", "b512", "cs", "narrow", "tail"}) {
    SCOPED_TRACE(name);
    const std::string image = hfstest::Image(name);
    ASSERT_FALSE(image.empty());
    std::uint32_t rc = 0;
    const ZYNK::CHKDSK_INFO r = Check(image, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(std::uint32_t(r.status), 0u);
    EXPECT_EQ(std::uint32_t(r.fsType), std::uint32_t(ZYNK::ZYNK_FS_HFSPLUS));
    const std::string info = testrig::RunTool({"fsstat", "-f", "hfs", image}).out;
    EXPECT_EQ(std::uint32_t(r.totalUnits), Figure(info, "Block Range: 0 - ") + 1);
    EXPECT_EQ(std::uint32_t(r.freeUnits), Figure(info, "Number of Free Blocks: "));
    EXPECT_EQ(std::uint32_t(r.unitSize), Figure(info, "Allocation Block Size: "));
    EXPECT_EQ(std::uint32_t(r.files), Figure(info, "Number of files: "));
    EXPECT_EQ(std::uint32_t(r.directories), Figure(info, "Number of folders: "));
    EXPECT_EQ(r.majorVersion, std::string(name) == "cs" ? 5u : 4u);  // HFSX is version 5
  }
}

TEST(HfsCheck, DamageIsFoundAndNothingIsWritten) {
  struct Case {
    const char* what;
    bool repair;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"a free block marked used", false, 4},
      {"a file's block marked free", true, 2},
      {"catalog keys out of order", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir t;
    const std::string image = hfstest::CopyOf("plain", t);
    ASSERT_FALSE(image.empty());
    if (c.status == 4 || c.repair) {
      ASSERT_NE(hfstest::FlipAllocationBit(image, c.status == 2), 0u);
    } else {
      // The first leaf's second key gets parent 0, below the first key's.
      const std::string head = testrig::ReadRange(image, 1024, 512);
      const std::uint64_t block = zbits::GetBE32(head.data() + 40);
      const std::uint64_t catalog = zbits::GetBE32(head.data() + 0x110 + 16) * block;
      const std::string header = testrig::ReadRange(image, catalog, 512);
      const std::uint32_t firstLeaf = zbits::GetBE32(header.data() + 14 + 10);
      const std::uint32_t nodeSize = zbits::GetBE16(header.data() + 14 + 18);
      const std::uint64_t node = catalog + std::uint64_t(firstLeaf) * nodeSize;
      const std::uint16_t second = zbits::GetBE16(testrig::ReadRange(image, node + nodeSize - 4, 2).data());
      testrig::WriteRange(image, node + second + 2, std::string(4, '\0'));
    }
    const std::string before = testrig::Sha256(image);
    std::uint32_t rc = 0;
    EXPECT_EQ(std::uint32_t(Check(image, &rc, c.repair).status), c.status);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(testrig::Sha256(image), before);
  }
}

}  // namespace
