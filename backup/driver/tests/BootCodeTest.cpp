// The NTFS boot code refresh on a volume mkntfs made: the code and its
// backup replaced once, nothing written when it is current, a backup that
// does not read leaves the primary done, and other volumes untouched.
#include <gtest/gtest.h>

#include <cstring>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "backup/driver/BootCode.h"
#include "tests/fixtures/Fixtures.h"

namespace {

// A file device that counts writes and can refuse to read one sector.
class CCountingBlock final : public ZYNK::CFileRWBlock {
 public:
  using CFileRWBlock::CFileRWBlock;
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    if (GetBlockSize() == 512 && first <= m_unreadable && m_unreadable < first + count) return 0xA0000103;
    return CFileRWBlock::ReadBlocks(first, buffer, count);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    ++writes;
    return CFileRWBlock::WriteBlocks(first, buffer, count);
  }
  int writes = 0;
  std::uint64_t m_unreadable = ~0ull;
};

class BootCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("mkntfs");
    m_volume = m_dir.File("ntfs.vol");
    testrig::MakeImage(m_volume, 32 * testrig::kMiB);
    ASSERT_TRUE(testrig::RunTool({"mkntfs", "-q", "-F", "-f", m_volume}).ok());
  }
  std::string Code(std::uint64_t sector) { return testrig::ReadRange(m_volume, sector * 512 + 84, 512 - 84); }
  std::string BuiltIn() {
    std::uint8_t code[kNtfsBootCodeBytes];
    BuiltInNtfsBootCode(1, code);
    return std::string(reinterpret_cast<char*>(code), 512 - 84);
  }
  std::uint64_t Backup() { return 32 * testrig::kMiB / 512 - 1; }

  testrig::TempDir m_dir;
  std::string m_volume;
};

TEST_F(BootCodeTest, TheCodeAndItsBackupAreReplacedOnce) {
  ASSERT_NE(Code(0), BuiltIn());
  CCountingBlock device(m_volume.c_str(), false);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(UpdateNtfsBootCode(&device, ZYNK_GetMemoryManager(), 2), 0xA0000101u);
  EXPECT_EQ(device.writes, 0);
  ASSERT_EQ(UpdateNtfsBootCode(&device, ZYNK_GetMemoryManager(), 1), 0u);
  EXPECT_EQ(device.writes, 2);
  EXPECT_EQ(Code(0), BuiltIn());
  // The loader code the boot sector's code starts follows it in the area.
  std::uint8_t whole[kNtfsBootCodeBytes];
  BuiltInNtfsBootCode(1, whole);
  EXPECT_EQ(testrig::ReadRange(m_volume, 84, kNtfsBootCodeBytes), std::string(reinterpret_cast<char*>(whole), sizeof whole));
  EXPECT_NE(testrig::ReadRange(m_volume, 512 + 2772 - 4, 4), std::string(4, '\0')) << "the loader's own mark";
  EXPECT_EQ(testrig::ReadRange(m_volume, Backup() * 512, 512), testrig::ReadRange(m_volume, 0, 512));
  // Current code: nothing more is written.
  ASSERT_EQ(UpdateNtfsBootCode(&device, ZYNK_GetMemoryManager(), 1), 0u);
  EXPECT_EQ(device.writes, 2);
  const testrig::RunResult fix = testrig::RunTool({"ntfsfix", "-n", m_volume});
  EXPECT_TRUE(fix.ok()) << fix.out << fix.err;
}

TEST_F(BootCodeTest, AnUnreadableBackupLeavesThePrimaryDone) {
  const std::string backupBefore = testrig::ReadRange(m_volume, Backup() * 512, 512);
  CCountingBlock device(m_volume.c_str(), false);
  device.m_unreadable = Backup();
  ASSERT_EQ(UpdateNtfsBootCode(&device, ZYNK_GetMemoryManager(), 1), 0u);
  EXPECT_EQ(device.writes, 1);
  EXPECT_EQ(Code(0), BuiltIn());
  EXPECT_EQ(testrig::ReadRange(m_volume, Backup() * 512, 512), backupBefore);
}

TEST_F(BootCodeTest, OtherVolumesAreLeftAlone) {
  ZREQUIRE_TOOL("mkfs.fat");
  const std::string fat = m_dir.File("fat.vol");
  testrig::MakeImage(fat, 32 * testrig::kMiB);
  ASSERT_TRUE(testrig::RunTool({"mkfs.fat", "-F", "16", fat}).ok());
  const std::string before = testrig::Sha256(fat);
  CCountingBlock device(fat.c_str(), false);
  ASSERT_EQ(UpdateNtfsBootCode(&device, ZYNK_GetMemoryManager(), 1), 0u);
  EXPECT_EQ(device.writes, 0);
  EXPECT_EQ(testrig::Sha256(fat), before);
}

}  // namespace
