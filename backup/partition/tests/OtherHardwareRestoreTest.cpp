// A restore asked to prepare the restored Windows for other hardware
// patches its SYSTEM hive through the driver adapters; hivexregedit judges
// the hive on the restored disk.
#include <gtest/gtest.h>

#include <cstring>

#include "backup/partition/tests/ArchiveRequests.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "winboot/tests/WinLayout.h"
#include "winboot/tests/WinTestFiles.h"

namespace {

const std::string kRoot = "[HKEY_LOCAL_MACHINE\\SYSTEM\\";

std::string SystemReg() {
  return kRoot + "Select]\n\"Current\"=dword:00000001\n\n" + kRoot + "ControlSet001]\n\n" + kRoot +
         "ControlSet001\\Control]\n\n" + kRoot + "ControlSet001\\Control\\CriticalDeviceDatabase]\n\n" + kRoot +
         "ControlSet001\\Services]\n\n" + kRoot +
         "ControlSet001\\Services\\disk]\n\"Group\"=\"SCSI Class\"\n\"Start\"=dword:00000004\n\n" + kRoot +
         "Setup]\n\"SetupType\"=dword:00000000\n\n";
}

class OtherHardwareRestoreTest : public EngineTest {
 protected:
  void SetUp() override {
    archivetest::RegisterServices();
    for (std::string* image : {&m_source, &m_target}) {
      *image = m_dir.File(image == &m_source ? "source.img" : "target.img");
      testrig::MakeImage(*image, 64 * testrig::kMiB);
      ASSERT_TRUE(testrig::Sfdisk(*image, "label: dos\nstart=2048, size=40MiB, type=6\n"));
    }
    m_part = testrig::ListPartitions(m_source).at(0);
    ASSERT_TRUE(testrig::FormatPartition(m_source, m_part, testrig::Fs::kFat16));
    ASSERT_TRUE(testrig::FormatPartition(m_target, m_part, testrig::Fs::kFat16));
    const std::string hive = m_dir.File("SYSTEM");
    ASSERT_TRUE(wintest::MergeHive(hive, "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", SystemReg()));
    const std::string at = m_source + "@@" + std::to_string(m_part.offset());
    ASSERT_TRUE(testrig::RunTool({"mmd", "-i", at, "::/Windows", "::/Windows/System32", "::/Windows/System32/config"}).ok());
    ASSERT_TRUE(testrig::RunTool({"mcopy", "-i", at, hive, "::/Windows/System32/config/SYSTEM"}).ok());
    // A Vista kernel: only the Vista family is patched.
    const std::string kernel = m_dir.File("ntoskrnl.exe");
    testrig::WriteFile(kernel, wintest::PeWithVersion(0x60000, wintest::kVistaLs));
    ASSERT_TRUE(testrig::RunTool({"mcopy", "-i", at, kernel, "::/Windows/System32/ntoskrnl.exe"}).ok());
  }

  std::uint32_t Partition(std::uint32_t step, std::uint32_t disk) {
    return ResolveStep(step)->GetPc()->FindDiskByIndex(disk)->GetPartitionAtSector(std::uint32_t(m_part.start))->GetHandle();
  }
  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
  std::string ExportedFrom(const std::string& image) {
    const std::string out = m_dir.File("SYSTEM." + std::to_string(++m_exports));
    EXPECT_TRUE(testrig::RunTool({"mcopy", "-n", "-i", image + "@@" + std::to_string(m_part.offset()),
                                  "::/Windows/System32/config/SYSTEM", out})
                    .ok());
    return wintest::ExportHive(out);
  }

  std::string m_source, m_target;
  testrig::PartSpan m_part;
  int m_exports = 0;
};

TEST_F(OtherHardwareRestoreTest, TheRestoredSystemHiveIsPatchedOnlyWhenAsked) {
  ZREQUIRE_TOOL("hivexregedit");
  ZREQUIRE_TOOL("mcopy");
  StartOnImages({m_source, m_target});
  const std::string path = m_dir.File("windows.zqa");
  std::uint32_t step = OpenStep();
  std::vector<std::uint8_t> backup = archivetest::BackupRecord(Partition(step, 0), path, 1);
  ASSERT_EQ(stubAct(step, 274, backup.data(), std::uint32_t(backup.size())), 0u);
  ASSERT_EQ(Apply(step), 0u);
  const std::vector<std::uint8_t> ref = archivetest::HostFileReference(path);
  // Without the flag the hive is the archived one.
  step = OpenStep();
  std::vector<std::uint8_t> plain = archivetest::RestoreRecord(Partition(step, 1), ref.data());
  ASSERT_EQ(stubAct(step, 272, plain.data(), std::uint32_t(plain.size())), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  EXPECT_NE(ExportedFrom(m_target).find("\"SetupType\"=dword:00000000"), std::string::npos);
  ASSERT_EQ(InitEngine(0), 0u);
  step = OpenStep();
  std::vector<std::uint8_t> patched =
      archivetest::RestoreRecord(Partition(step, 1), ref.data(), "", backup::kRestoreBootSector);
  ASSERT_EQ(stubAct(step, 272, patched.data(), std::uint32_t(patched.size())), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  const std::string out = ExportedFrom(m_target);
  EXPECT_NE(out.find("\"SetupType\"=dword:00000002"), std::string::npos) << out;
  EXPECT_NE(out.find("[\\ControlSet001\\Control\\CrashControl]\n\"AutoReboot\"=dword:00000000"), std::string::npos) << out;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_target, m_part, testrig::Fs::kFat16, &report)) << report;
  // The source's hive is as it was.
  EXPECT_NE(ExportedFrom(m_source).find("\"SetupType\"=dword:00000000"), std::string::npos);
}

}  // namespace
