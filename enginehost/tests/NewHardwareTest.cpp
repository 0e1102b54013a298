// makeUniversalRestoreChanges through stubAct with the whole engine: the
// Vista installation of a FAT16 volume gets its SYSTEM hive patched for other
// hardware when the step is applied (nothing while it is planned); an XP
// installation beside it is left alone; hivexregedit and fsck.fat judge.
#include <gtest/gtest.h>

#include <string>

#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "enginehost/WholeEngine.h"
#include "enginehost/tests/EngineDriverRun.h"
#include "winboot/tests/WinLayout.h"
#include "winboot/tests/WinTestFiles.h"

namespace {

const std::string kRoot = "[HKEY_LOCAL_MACHINE\\SYSTEM\\";

std::string SystemReg() {
  return kRoot + "Select]\n\"Current\"=dword:00000001\n\n" + kRoot + "ControlSet001]\n\n" + kRoot +
         "ControlSet001\\Control]\n\n" + kRoot + "ControlSet001\\Services]\n\n" + kRoot +
         "ControlSet001\\Services\\disk]\n\"Group\"=\"SCSI Class\"\n\"Start\"=dword:00000004\n\n" + kRoot +
         "ControlSet001\\Services\\iastor]\n\"Group\"=\"SCSI Miniport\"\n\"Start\"=dword:00000003\n\n" + kRoot +
         // Disabled services outside the boot groups ("scsi miniport" is not
         // "SCSI Miniport"), one without a group.
         "ControlSet001\\Services\\vga]\n\"Group\"=\"Video\"\n\"Start\"=dword:00000004\n\n" + kRoot +
         "ControlSet001\\Services\\loner]\n\"Start\"=dword:00000004\n\n" + kRoot +
         "ControlSet001\\Services\\lower]\n\"Group\"=\"scsi miniport\"\n\"Start\"=dword:00000004\n\n" + kRoot +
         "Setup]\n\"SetupType\"=dword:00000000\n\n";
}

class NewHardwareTest : public EngineTest {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("hivexregedit");
    ZREQUIRE_TOOL("mcopy");
    RegisterWholeEngine();
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, 96 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_image, "label: dos\nstart=2048, size=40MiB, type=6\nsize=40MiB, type=6\n"));
    m_parts = testrig::ListPartitions(m_image);
    ASSERT_EQ(m_parts.size(), 2u);
    const std::string hive = m_dir.File("SYSTEM");
    ASSERT_TRUE(wintest::MergeHive(hive, "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", SystemReg()));
    const std::string system = testrig::ReadFile(hive);
    for (int i = 0; i < 2; ++i) {
      testrig::FormatOptions o;
      o.files = {{"Windows/System32/config/SYSTEM", system},
                 {"Windows/System32/ntoskrnl.exe",
                  i == 0 ? wintest::PeWithVersion(0x60000, wintest::kVistaLs)
                         : wintest::PeWithVersion(0x50001, wintest::kXpSp2)}};
      ASSERT_TRUE(testrig::FormatPartition(m_image, m_parts[i], testrig::Fs::kFat16, o));
    }
  }

  // The SYSTEM hive of a partition, copied out by mcopy.
  std::string Hive(int part) {
    const std::string out = m_dir.File("SYSTEM." + std::to_string(++m_exports));
    EXPECT_TRUE(testrig::RunTool({"mcopy", "-n", "-i", m_image + "@@" + std::to_string(m_parts[part].offset()),
                                  "::/Windows/System32/config/SYSTEM", out},
                                 "", {{"MTOOLS_SKIP_CHECK", "1"}})
                    .ok());
    return out;
  }
  std::string Exported(int part) { return wintest::ExportHive(Hive(part)); }

  // The Start value of a service in an export.
  static std::string StartOf(const std::string& exported, const std::string& service) {
    const std::size_t key = exported.find("[\\ControlSet001\\Services\\" + service + "]\n");
    if (key == std::string::npos) return "";
    const std::size_t end = exported.find("\n\n", key);
    const std::size_t start = exported.find("\"Start\"=dword:", key);
    return start < end ? exported.substr(start + 14, 8) : "";
  }

  std::string m_image;
  std::vector<testrig::PartSpan> m_parts;
  int m_exports = 0;
};

TEST_F(NewHardwareTest, TheVistaHiveIsPatchedWhenTheStepIsApplied) {
  StartOnImages({m_image});
  const std::string before = testrig::Sha256(m_image);
  const std::uint32_t step = OpenStep();
  CHardDisk* disk = ResolveStep(step)->GetPc()->FindDiskByIndex(0);
  for (const testrig::PartSpan& part : m_parts) {
    std::vector<std::uint8_t> rec(1312, 0);
    zbits::PutLE32(rec.data() + 4, disk->GetPartitionByStart(std::uint32_t(part.start))->GetHandle());
    ASSERT_EQ(stubAct(step, 549, rec.data(), std::uint32_t(rec.size())), 0u);
  }
  EXPECT_EQ(testrig::Sha256(m_image), before);
  std::uint8_t go[4] = {};
  ASSERT_EQ(stubAct(step, 262, go, 4), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string vista = Exported(0);
  EXPECT_NE(vista.find("\"SetupType\"=dword:00000002"), std::string::npos) << vista;
  EXPECT_NE(vista.find("\"OOBEInProgress\"=dword:00000001"), std::string::npos) << vista;
  EXPECT_NE(vista.find("[\\ControlSet001\\Control\\CrashControl]\n\"AutoReboot\"=dword:00000000"), std::string::npos)
      << vista;
  // The disabled storage class driver may start again; the miniport starts at boot.
  EXPECT_EQ(StartOf(vista, "disk"), "00000003") << vista;
  EXPECT_EQ(StartOf(vista, "iastor"), "00000000") << vista;
  const std::string xp = Exported(1);
  EXPECT_NE(xp.find("\"SetupType\"=dword:00000000"), std::string::npos) << xp;
  EXPECT_EQ(xp.find("CrashControl"), std::string::npos) << xp;
  std::string report;
  for (const testrig::PartSpan& part : m_parts)
    EXPECT_TRUE(testrig::CheckPartition(m_image, part, testrig::Fs::kFat16, &report)) << report;
}

// From engine_driver: every disabled service outside the boot and keyboard
// groups may be started on demand afterwards, read back by hivexget.
TEST_F(NewHardwareTest, FromTheDriverEveryOtherDisabledServiceStartsOnDemand) {
  ZREQUIRE_TOOL("hivexget");
  const std::string script = m_dir.File("adapt.txt");
  testrig::WriteFile(script, enginerun::QueueOnFirstPartition("act 549 step=$step len=1312 u32@4=$part"));
  const testrig::RunResult run = enginerun::EngineDriver(m_image, m_dir.File("engine"), {"-q", script});
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  const std::string hive = Hive(0);
  const struct {
    const char* service;
    const char* start;
  } cases[] = {{"vga", "3"}, {"loner", "3"}, {"lower", "3"}, {"disk", "3"}, {"iastor", "0"}};
  for (const auto& c : cases) {
    const testrig::RunResult got =
        testrig::RunTool({"hivexget", hive, std::string("\\ControlSet001\\Services\\") + c.service, "Start"});
    ASSERT_TRUE(got.ok()) << got.err;
    EXPECT_EQ(got.out, std::string(c.start) + "\n") << c.service;
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_image, m_parts[0], testrig::Fs::kFat16, &report)) << report;
}

}  // namespace
