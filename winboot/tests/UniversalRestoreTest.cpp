// A restored SYSTEM hive made ready for other hardware, judged by
// hivexregedit --export and hivexsh.
#include <string>

#include <gtest/gtest.h>

#include "reg/src/RegHiveFile.h"
#include "tests/fixtures/Fixtures.h"
#include "winboot/UniversalRestore.h"
#include "winboot/tests/WinTestFiles.h"

namespace {

const std::string kRoot = "[HKEY_LOCAL_MACHINE\\SYSTEM\\";

// "SCSI Miniport" in UTF-16 without its terminating zero.
std::string GroupWithoutNul() {
  std::string utf16;
  for (char c : std::string("SCSI Miniport")) utf16 += std::string{c, '\0'};
  return "hex(1):" + wintest::Hex(utf16.data(), utf16.size());
}

std::string Service(const std::string& name, const std::string& group, const char* start) {
  std::string text = kRoot + "ControlSet002\\Services\\" + name + "]\n";
  if (!group.empty()) text += "\"Group\"=" + group + "\n";
  if (start) text += std::string("\"Start\"=dword:") + start + "\n";
  return text + "\n";
}

// Current is 2; ControlSet001 is a decoy that must stay as it is.
std::string SystemReg(bool withSetup = true, bool withCddb = true, const char* select = "\"Current\"=dword:00000002") {
  std::string reg = kRoot + "Select]\n" + select + "\n\n";
  for (const char* key : {"ControlSet001]", "ControlSet001\\Services]", "ControlSet002]", "ControlSet002\\Services]"})
    reg += kRoot + key + "\n\n";
  reg += kRoot + "ControlSet001\\Services\\busx]\n" +
                    "\"Group\"=\"Boot Bus Extender\"\n\"Start\"=dword:00000004\n\n" + kRoot +
                    "ControlSet002\\Control]\n\n";
  if (withCddb) reg += kRoot + "ControlSet002\\Control\\CriticalDeviceDatabase]\n\n";
  if (withSetup) reg += kRoot + "Setup]\n\"SetupType\"=dword:00000000\n\n";
  reg += Service("busx", "\"Boot Bus Extender\"", "00000004") + Service("miniport", "\"SCSI Miniport\"", "00000003") +
         Service("sysbus", "\"System Bus Extender\"", "00000002") + Service("kbd", "\"Keyboard Port\"", "00000003") +
         Service("disk", "\"SCSI Class\"", "00000004") + Service("admin", "", "00000004") +
         Service("net", "\"NDIS\"", "00000004") + Service("short", GroupWithoutNul(), "00000004") +
         Service("video", "\"Video\"", nullptr);
  return reg;
}

class UniversalRestoreTest : public ::testing::Test {
 protected:
  bool Make(const std::string& reg) { return wintest::MergeHive(m_hive, "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", reg); }
  EngineError Patch(const UniversalRestoreRequest& request) {
    CRegHiveHostFile file;
    EXPECT_EQ(file.Open(m_hive, true), zerr::kSuccess);
    return PatchSystemHiveForNewHardware(&file, request);
  }
  std::string Export() { return wintest::ExportHive(m_hive); }
  // The value lines of one key in the export.
  std::string Key(const std::string& out, const std::string& key) {
    const std::string head = "[\\" + key + "]\n";
    const std::size_t at = out.find(head);
    if (at == std::string::npos) return "<missing>";
    const std::size_t end = out.find("\n\n", at);
    return out.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
  }

  testrig::TempDir m_dir;
  std::string m_hive = m_dir.File("system");
};

TEST_F(UniversalRestoreTest, ServicesSetupAndControllersOfTheCurrentSet) {
  ASSERT_TRUE(Make(SystemReg()));
  UniversalRestoreRequest request;
  request.options = {1, 1};
  ASSERT_EQ(Patch(request), 0);
  const std::string out = Export();
  const std::string s = "ControlSet002\\Services\\";
  const struct {
    const char* service;
    const char* start;
  } starts[] = {
      {"busx", "00000000"},  {"miniport", "00000000"}, {"sysbus", "00000000"},
      {"kbd", "00000001"},   {"disk", "00000003"},      // every other disabled service comes back on demand
      {"admin", "00000003"}, {"net", "00000003"},
      {"short", "00000003"},                            // one character short: no group of ours
  };
  for (const auto& c : starts)
    EXPECT_NE(Key(out, s + c.service).find(std::string("\"Start\"=dword:") + c.start), std::string::npos)
        << c.service << "\n" << Key(out, s + c.service);
  EXPECT_EQ(Key(out, s + "video").find("Start"), std::string::npos);
  EXPECT_NE(Key(out, "ControlSet001\\Services\\busx").find("dword:00000004"), std::string::npos);
  EXPECT_NE(Key(out, "ControlSet002\\Control\\CrashControl").find("\"AutoReboot\"=dword:00000000"), std::string::npos);

  const std::string setup = Key(out, "Setup");
  for (const char* line : {"\"OOBEInProgress\"=dword:00000001", "\"SetupPhase\"=dword:00000004",
                           "\"SetupType\"=dword:00000002", "\"SystemSetupInProgress\"=dword:00000001"})
    EXPECT_NE(setup.find(line), std::string::npos) << line << "\n" << setup;
  // "oobe\windeploy" is 14 characters, stored without a terminating zero.
  std::string cmd;
  for (char c : std::string("oobe\\windeploy")) cmd += std::string{c, '\0'};
  EXPECT_NE(setup.find("\"CmdLine\"=hex(1):" + wintest::Hex(cmd.data(), 28) + "\n"), std::string::npos) << setup;

  const std::string cddb = "ControlSet002\\Control\\CriticalDeviceDatabase\\";
  EXPECT_NE(Key(out, cddb + "pci#ven_8086&dev_7199").find("\"Service\"="), std::string::npos);
  EXPECT_NE(Key(out, cddb + "gendisk").find("\"Service\"="), std::string::npos);
  const std::string atapi = Key(out, s + "atapi");
  for (const char* line : {"\"ErrorControl\"=dword:00000001", "\"Tag\"=dword:00000019", "\"Type\"=dword:00000001",
                           "\"Start\"=dword:00000000", "\"ImagePath\"=hex(2):"})
    EXPECT_NE(atapi.find(line), std::string::npos) << line << "\n" << atapi;
  EXPECT_EQ(Key(out, s + "PCIIde").find("DisplayName"), std::string::npos);

  // hivexsh opens the changed hive and reads a new key of it.
  const auto sh = testrig::RunTool({"hivexsh", m_hive}, "cd \\ControlSet002\\Services\\IntelIde\nlsval\n");
  ASSERT_TRUE(sh.ok()) << sh.err;
  EXPECT_NE(sh.out.find("\"Tag\"=dword:00000019\n\"Type\"=dword:00000001\n"
                        "\"ImagePath\"=str(2):\"system32\\\\DRIVERS\\\\intelide.sys\""),
            std::string::npos)
      << sh.out;
}

// The engine's request: automatic reboots off, no controllers written.
TEST_F(UniversalRestoreTest, TheDefaultRequestWritesNoControllers) {
  ASSERT_TRUE(Make(SystemReg()));
  ASSERT_EQ(Patch(UniversalRestoreRequest{}), 0);
  const std::string out = Export();
  EXPECT_NE(Key(out, "ControlSet002\\Control\\CrashControl").find("\"AutoReboot\"=dword:00000000"), std::string::npos);
  EXPECT_NE(Key(out, "ControlSet002\\Services\\admin").find("\"Start\"=dword:00000003"), std::string::npos);
  EXPECT_EQ(out.find("atapi"), std::string::npos);
}

TEST_F(UniversalRestoreTest, FailuresAndReadOnlyHivesLeaveTheFileAsItWas) {
  const struct {
    const char* what;
    std::string reg;
    EngineError expected;
  } cases[] = {
      {"no Setup", SystemReg(false), urestore::kNotFound},
      {"no device database", SystemReg(true, false), urestore::kNoControl},
      {"no Current", SystemReg(true, true, "\"Default\"=dword:00000001"), urestore::kNoControlSet},
      {"missing set", SystemReg(true, true, "\"Current\"=dword:00000003"), urestore::kNotFound},
  };
  UniversalRestoreRequest request;
  request.options = {1, 1};
  for (const auto& c : cases) {
    ASSERT_TRUE(Make(c.reg)) << c.what;
    const std::string before = testrig::ReadFile(m_hive);
    EXPECT_EQ(Patch(request), c.expected) << c.what;
    EXPECT_TRUE(testrig::ReadFile(m_hive) == before) << c.what;
  }

  // Minor version 6 opens read-only: refused, never written.
  ASSERT_TRUE(Make(SystemReg()));
  std::string bytes = testrig::ReadFile(m_hive);
  bytes[0x18] = 6;
  std::uint32_t sum = 0;
  for (int i = 0; i < 127; ++i) sum ^= zbits::GetLE32(bytes.data() + 4 * i);
  zbits::PutLE32(bytes.data() + 0x1FC, sum);
  testrig::WriteFile(m_hive, bytes);
  EXPECT_EQ(Patch(request), regerr::kReadOnly);
  EXPECT_TRUE(testrig::ReadFile(m_hive) == bytes);
}

TEST(UniversalRestore, VistaFamilyOnly) {
  EXPECT_TRUE(WantsUniversalRestore(0x4000));
  EXPECT_TRUE(WantsUniversalRestore(0x8000));
  EXPECT_FALSE(WantsUniversalRestore(0x0800));
  EXPECT_EQ(UniversalRestorePartition(nullptr, {}), zerr::kBadParameter);
}

}  // namespace
