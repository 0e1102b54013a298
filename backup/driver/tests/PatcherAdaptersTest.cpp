// The registry patcher's adapters over the driver: a SYSTEM hive inside a
// FAT16 volume of an image disk, read and changed through the model
// partition, then judged by hivexregedit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "backup/driver/PatcherAdapters.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "winboot/tests/WinTestFiles.h"
#include "zynkhost/DriverServices.h"

namespace {

const std::string kRoot = "[HKEY_LOCAL_MACHINE\\SYSTEM\\";
constexpr std::uint32_t kRegDword = 4;

std::string SystemReg() {
  std::string reg = kRoot + "Select]\n\"Current\"=dword:00000001\n\n";
  reg += kRoot + "ControlSet001]\n\n" + kRoot + "ControlSet001\\Control]\n\n" + kRoot +
         "ControlSet001\\Control\\CriticalDeviceDatabase]\n\n" + kRoot + "ControlSet001\\Services]\n\n" + kRoot +
         "ControlSet001\\Services\\disk]\n\"Group\"=\"SCSI Class\"\n\"Start\"=dword:00000004\n\n" + kRoot +
         "Setup]\n\"SetupType\"=dword:00000000\n\n";
  // A tree to delete, three levels deep with siblings.
  for (const char* key : {"Doomed]", "Doomed\\A]", "Doomed\\A\\Deep]", "Doomed\\A\\Deep\\Deeper]", "Doomed\\B]"})
    reg += kRoot + key + "\n\"v\"=dword:00000001\n\n";
  return reg;
}

class PatcherAdaptersTest : public EngineTest {
 protected:
  void SetUp() override {
    RegisterDriverServices();
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_image, "label: dos\nstart=2048, size=40MiB, type=6\n"));
    m_part = testrig::ListPartitions(m_image).at(0);
    ASSERT_TRUE(testrig::FormatPartition(m_image, m_part, testrig::Fs::kFat16));
    const std::string hive = m_dir.File("SYSTEM");
    ASSERT_TRUE(wintest::MergeHive(hive, "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", SystemReg()));
    testrig::WriteFile(m_dir.File("notahive"), std::string(8192, 'x'));
    const std::string at = m_image + "@@" + std::to_string(m_part.offset());
    ASSERT_TRUE(testrig::RunTool({"mmd", "-i", at, "::/Windows", "::/Windows/System32", "::/Windows/System32/config"}).ok());
    ASSERT_TRUE(testrig::RunTool({"mcopy", "-i", at, hive, "::/Windows/System32/config/SYSTEM"}).ok());
    ASSERT_TRUE(testrig::RunTool({"mcopy", "-i", at, m_dir.File("notahive"), "::/notahive"}).ok());
  }
  void TearDown() override {
    if (engine::IsRealMode()) engine::ResetRealMode();
    EngineTest::TearDown();
    UnregisterDriverServices();
  }

  CPartitionBase* Partition(std::uint32_t step) {
    return ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(std::uint32_t(m_part.start));
  }

  // The hive as it is on the image now, exported.
  std::string Exported() {
    const std::string out = m_dir.File("SYSTEM.now");
    const std::string at = m_image + "@@" + std::to_string(m_part.offset());
    EXPECT_TRUE(testrig::RunTool({"mcopy", "-n", "-i", at, "::/Windows/System32/config/SYSTEM", out}).ok());
    return wintest::ExportHive(out);
  }

  std::string m_image;
  testrig::PartSpan m_part;
};

TEST_F(PatcherAdaptersTest, KeysAndValuesChangeThroughTheDriverAndTheHiveStaysValid) {
  ZREQUIRE_TOOL("hivexregedit");
  ZREQUIRE_TOOL("mcopy");
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  CPartitionBase* p = Partition(step);
  ASSERT_NE(p, nullptr);
  engine::EnterRealMode();
  CRegistryAdapter* reg = nullptr;
  ASSERT_EQ(CreateRegistryAdapter(p, &reg), 0u);
  ASSERT_NE(reg, nullptr);
  // A file that is no hive, and one that is not there.
  EXPECT_EQ(reg->OpenHive("/notahive"), patcher::kHiveNotLoaded);
  EXPECT_EQ(reg->Close(), 0u);
  EXPECT_EQ(reg->OpenHive("/missing"), patcher::kFileNotOpened);
  ASSERT_EQ(reg->OpenHive("/Windows/System32/config/SYSTEM"), 0u);

  std::uint32_t select = 0, missing = 0;
  ASSERT_EQ(reg->OpenKey(0, "Select", false, 6, &select), 0u);
  const void* data = nullptr;
  std::uint32_t size = 0, type = 0;
  ASSERT_EQ(reg->QueryValue(select, "Current", false, 7, &data, &size, &type), 0u);
  ASSERT_EQ(size, 4u);
  std::uint32_t current = 0;
  std::memcpy(&current, data, 4);
  EXPECT_EQ(current, 1u);
  EXPECT_EQ(reg->OpenKey(0, "Nowhere", false, 7, &missing), patcher::kNotFound);
  EXPECT_EQ(reg->QueryValue(select, "Nothing", false, 7, &data, &size, &type), patcher::kNotFound);
  const void* name = nullptr;
  bool utf16 = false;
  std::uint32_t length = 0, handle = 0;
  EXPECT_EQ(reg->EnumKey(select, 0, &name, &utf16, &length, &handle), patcher::kNoMoreItems);
  EXPECT_EQ(reg->EnumValue(select, 1, &name, &utf16, &length, &data, &size, &type), patcher::kNoMoreItems);

  std::uint32_t made = 0;
  ASSERT_EQ(reg->CreateKey(0, "Zynk", false, 4, &made), 0u);
  const std::uint32_t one = 1;
  ASSERT_EQ(reg->SetValue(made, "Restored", false, 8, kRegDword, &one, 4), 0u);
  ASSERT_EQ(reg->SetValue(select, "Current", false, 7, kRegDword, &one, 4), 0u);
  ASSERT_EQ(reg->DeleteValue(made, "Restored", false, 8), 0u);
  ASSERT_EQ(reg->SetValue(made, "Kept", false, 4, kRegDword, &one, 4), 0u);
  std::uint32_t doomed = 0;
  ASSERT_EQ(reg->OpenKey(0, "Doomed", false, 6, &doomed), 0u);
  ASSERT_EQ(reg->DeleteKeyTree(doomed), 0u);
  EXPECT_EQ(reg->OpenKey(0, "Doomed", false, 6, &doomed), patcher::kNotFound);
  // A chain deeper than any hive Windows writes is refused before any key
  // of it goes.
  std::uint32_t chain = 0, link = 0;
  ASSERT_EQ(reg->CreateKey(0, "Chain", false, 5, &chain), 0u);
  link = chain;
  for (std::uint32_t i = 0; i <= patcher::kMaxKeyDepth + 1; ++i) ASSERT_EQ(reg->CreateKey(link, "k", false, 1, &link), 0u);
  EXPECT_EQ(reg->DeleteKeyTree(chain), regerr::kInvalid);
  std::uint32_t still = 0;
  EXPECT_EQ(reg->OpenKey(chain, "k\\k\\k", false, 5, &still), 0u);
  EXPECT_EQ(reg->Close(), 0u);
  CRegistryAdapter::Release(reg);
  engine::LeaveRealMode();
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string out = Exported();
  EXPECT_EQ(out.find("Doomed"), std::string::npos) << out;
  EXPECT_NE(out.find("[\\Chain\\k\\k]"), std::string::npos);
  EXPECT_NE(out.find("[\\Zynk]\n\"Kept\"=dword:00000001"), std::string::npos) << out;
  EXPECT_EQ(out.find("Restored"), std::string::npos) << out;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_image, m_part, testrig::Fs::kFat16, &report)) << report;
}

// The factories' argument checks, and a partition without a file system.
TEST_F(PatcherAdaptersTest, FactoriesRefuseBadArgumentsAndEmptyPartitions) {
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  CPartitionBase* p = Partition(step);
  ASSERT_NE(p, nullptr);
  CDriverFileAdapter* file = reinterpret_cast<CDriverFileAdapter*>(1);
  EXPECT_EQ(CreateDriverFileAdapter(p, p, &file), 69642u);
  EXPECT_EQ(CreateDriverFileAdapter(nullptr, p, nullptr), 0xA0000101u);
  EXPECT_EQ(CreateRegistryAdapter(p, nullptr), 69642u);
  ASSERT_EQ(CreateDriverFileAdapter(nullptr, p, &file), 0u);
  ASSERT_EQ(file->Open("/Windows/System32/config/SYSTEM", 1, 0x80000000u, 0), 0);
  EXPECT_GT(file->GetSize(), 4096u);
  EXPECT_EQ(file->Close(), 0);
  CDriverFileAdapter::Release(file);
  CDriverFileAdapter::Release(nullptr);
  CRegistryAdapter::Release(nullptr);
  // Free space carries no file system.
  CPartitionBase* space = ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(
      std::uint32_t(m_part.start + m_part.sectors + 4096));
  ASSERT_TRUE(space && space->IsFreeSpace());
  CRegistryAdapter* reg = reinterpret_cast<CRegistryAdapter*>(1);
  EXPECT_NE(CreateRegistryAdapter(space, &reg), 0u);
  EXPECT_EQ(reg, nullptr);
}

}  // namespace
