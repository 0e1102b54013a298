// The boot manager as a PC boots it (qemu-system-i386): installed by 770
// from the code files beside the program (the engine start trusts what
// their digest file lists), given two systems by 775, it shows their menu
// and starts the first when the time runs out, hiding the other one as its
// entry says. A hidden backup partition made with the recovery environment
// (515 with bits 3 and 4: the whole image kind) appears in that menu and its
// entry starts the environment's loader. Removing the boot manager (771)
// gives sector 0 its code back.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "enginehost/WholeEngine.h"
#include "fdisk/src/TableIo.h"
#include "tests/fixtures/Qemu.h"
#include "winboot/BootMan.h"
#include "winboot/BootManRecords.h"
#include "winboot/KvtFiles.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace {

using testrig::Fs;

constexpr std::uint32_t kFirst = 2048, kSecond = 34816, kFree = 67584;

std::string ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string program(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return program.substr(0, program.rfind('/'));
}

class BootManBoot : public EngineTest {
 protected:
  void SetUp() override {
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, 96 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_image, "label: dos\nstart=2048, size=16MiB, type=c, bootable\n"
                                         "start=34816, size=16MiB, type=c\n"));
    m_mbr.assign(reinterpret_cast<const char*>(kMbrBootCode), sizeof kMbrBootCode);
    testrig::WriteRange(m_image, 0, m_mbr);
    testrig::WriteRange(m_image, kFirst * 512, testrig::MarkerBootSector("SYSTEM-ONE"));
    testrig::WriteRange(m_image, kSecond * 512, testrig::MarkerBootSector("SYSTEM-TWO"));
  }
  void TearDown() override {
    EngineTest::TearDown();
    SetBootManSettings({});
  }

  // The engine's one start over the disk, as the programs make it.
  void Start() {
    ::setenv("ZDISK_IMAGES", m_image.c_str(), 1);
    ::mkdir(EngineFolder().c_str(), 0700);
    std::string module = EngineFolder() + "/./.";
    ASSERT_EQ(stubAct(0, 528, module.data(), 0), 0u);
    ASSERT_EQ(StartWholeEngine(0), 0u);
    m_running = true;
  }
  void Stop() {
    ASSERT_EQ(StopEngine(), 0u);
    m_running = false;
  }
  static CHardDisk* Disk(std::uint32_t step) { return ResolveStep(step)->GetPc()->FindDiskByIndex(0); }
  static std::uint32_t At(std::uint32_t step, std::uint32_t sector) {
    CPartitionBase* p = Disk(step)->GetPartitionAtSector(sector);
    return p ? p->GetHandle() : 0;
  }
  static EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
  std::string Type(int slot) const { return testrig::ReadRange(m_image, 446 + 16 * slot + 4, 1); }
  // A request for the recovery environment's whole image kind from `iso`,
  // with the installed code files, and boot-manager parameters of the
  // timeout when it is not 0.
  static void RecoveryRequest(std::uint8_t* at, const std::string& iso, std::uint32_t flags, std::uint16_t timeout) {
    auto* kvt = reinterpret_cast<KvtInstallParams*>(at);
    kvt->scenario = 2;
    kvt->environment = 4;
    kvt->mode = 1;
    std::snprintf(kvt->imagePath, sizeof kvt->imagePath, "%s", iso.c_str());
    std::snprintf(kvt->installRoot, sizeof kvt->installRoot, "/");
    std::snprintf(kvt->codeFolder, sizeof kvt->codeFolder, "%s/bootman", ProgramFolder().c_str());
    kvt->flags = flags;
    kvt->useParams = timeout != 0;
    kvt->params.timeout = timeout;
  }

  std::string m_image, m_mbr;
};

TEST_F(BootManBoot, MenuStartsTheDefaultThenTheRecoveryEnvironment) {
  ZREQUIRE_TOOL("xorriso");
  Start();
  if (HasFatalFailure()) return;
  std::uint32_t s = OpenStep();
  BootManInstallParams install{};
  std::snprintf(install.folder, sizeof install.folder, "%s/bootman", ProgramFolder().c_str());
  install.disk = Disk(s)->GetHandle();
  install.useParams = 1;
  install.params.timeout = 1;
  install.params.hotKey = 133;
  install.params.flags = 1;
  std::snprintf(install.params.prompt, sizeof install.params.prompt, "Choose a system");
  ASSERT_EQ(stubAct(s, 770, &install, sizeof install), 0u);
  auto config = std::make_unique<std::vector<std::uint8_t>>(bootman::kConfigBytes, 0);
  zbits::PutLE32(config->data(), 1);
  auto* block = reinterpret_cast<BootManConfigDisk*>(config->data() + 4);
  block->disk = Disk(s)->GetHandle();
  block->entryCount = 2;
  const std::uint32_t one = At(s, kFirst), two = At(s, kSecond);
  const struct {
    std::uint32_t partition, other;
    const char* title;
  } entries[] = {{one, two, "First system"}, {two, one, "Second system"}};
  for (int i = 0; i < 2; ++i) {
    BootManConfigEntry& e = block->entries[i];
    e.partition = entries[i].partition;
    std::strncpy(e.title, entries[i].title, sizeof e.title);
    e.group = static_cast<std::uint32_t>(i + 1);
    e.itemCount = 2;
    e.items[0].partition = entries[i].partition;
    e.items[0].setting = 2;  // shown
    e.items[1].partition = entries[i].other;
    e.items[1].setting = 1;  // hidden
  }
  ASSERT_EQ(stubAct(s, 775, config->data(), bootman::kConfigBytes), 0u);
  ASSERT_EQ(Apply(s), 0u);
  Stop();

  // No key: the first entry starts when its second has passed, and the
  // second system is hidden on the way.
  testrig::QemuBoot first;
  first.disk = m_image;
  first.marker = "SYSTEM-ONE";
  const testrig::QemuResult menu = testrig::BootInQemu(first);
  ASSERT_TRUE(menu.reached) << menu.serial;
  EXPECT_NE(menu.serial.find("Choose a system\r\n  1. First system\r\n  2. Second system\r\n"), std::string::npos)
      << menu.serial;
  EXPECT_EQ(menu.serial.find("SYSTEM-TWO"), std::string::npos);
  EXPECT_EQ(Type(0), "\x0C");
  EXPECT_EQ(Type(1), "\x1C") << "hidden by the first entry's link";
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;

  // The recovery environment: an image whose I386 folder the installation
  // turns into the loader it starts.
  const std::string stage = m_dir.File("stage");
  testrig::WriteFile(stage + "/I386/NTDETECT.COM", "detect");
  testrig::WriteFile(stage + "/I386/SETUPLDR.BIN", testrig::MarkerProgram("LOADER-RECOVERY"));
  const std::string iso = m_dir.File("recovery.iso");
  ASSERT_TRUE(testrig::RunTool({"xorriso", "-as", "mkisofs", "-R", "-o", iso, stage}).ok());
  Start();
  if (HasFatalFailure()) return;
  s = OpenStep();
  std::vector<std::uint8_t> create(1421, 0);
  zbits::PutLE32(create.data() + 8, 40 * 2048);
  zbits::PutLE32(create.data() + 16, At(s, kFree));
  create[180] = 0x08 | 0x10;  // the hidden backup partition, with the environment
  RecoveryRequest(create.data() + 184, iso, 0x1, 0);  // the boot manager and its menu stay
  ASSERT_EQ(stubAct(s, 515, create.data(), 1421), 0u);
  ASSERT_EQ(Apply(s), 0u);
  // The menu waits for a choice from now on.
  s = OpenStep();
  BootManOptionsData options{};
  options.disk = Disk(s)->GetHandle();
  ASSERT_EQ(stubAct(s, 772, &options, sizeof options), 0u);
  EXPECT_EQ(options.params.timeout.Get(), 1u);
  options.params.timeout = 0;
  ASSERT_EQ(stubAct(s, 773, &options, sizeof options), 0u);
  ASSERT_EQ(Apply(s), 0u);
  Stop();
  const auto parts = testrig::ListPartitions(m_image);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].type, "bc");
  EXPECT_TRUE(testrig::CheckPartition(m_image, parts[2], Fs::kNtfs, &report)) << report;

  testrig::QemuBoot second;
  second.disk = m_image;
  second.marker = "LOADER-RECOVERY DL=80 END";
  second.answers = {{"starts the first: ", "3"}};
  const testrig::QemuResult recovery = testrig::BootInQemu(second);
  EXPECT_TRUE(recovery.reached) << recovery.serial;
  EXPECT_NE(recovery.serial.find("  3. Recovery\r\n"), std::string::npos) << recovery.serial;

  // Removal: the MBR code from before comes back.
  Start();
  if (HasFatalFailure()) return;
  s = OpenStep();
  BootManInstallParams removal{};
  removal.disk = Disk(s)->GetHandle();
  ASSERT_EQ(stubAct(s, 771, &removal, sizeof removal), 0u);
  ASSERT_EQ(Apply(s), 0u);
  Stop();
  EXPECT_EQ(testrig::ReadRange(m_image, 0, sizeof kMbrBootCode), m_mbr);
}

// From the deliverable: engine_driver installs the code files beside it,
// whose digests the installation lists, and keeps its record of the
// overwritten sectors in the engine folder; a copy of them changed by one
// byte is refused with nothing written.
TEST(BootManFromTheDriver, OnlyTheInstalledCodeFilesAreWritten) {
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=20MiB, type=c\n"));
  const std::string installed = std::string(ENGINE_DRIVER_PATH).substr(0, std::string(ENGINE_DRIVER_PATH).rfind('/')) +
                                "/bootman";
  const std::string changed = dir.File("changed");
  testrig::WriteFile(changed + "/boot.com", testrig::ReadFile(installed + "/boot.com"));
  std::string mbr = testrig::ReadFile(installed + "/mbr.com");
  ASSERT_EQ(mbr.size(), 512u);
  mbr[100] = static_cast<char>(mbr[100] ^ 1);
  testrig::WriteFile(changed + "/mbr.com", mbr);
  const auto install = [&](const std::string& folder) {
    testrig::WriteFile(dir.File("install.txt"),
                       "act 302 len=160 u32@0=8 u32@4=0 disk:u32@156\nkeep disk u32@156\n"
                       "act 258 len=4 step:u32@0\nkeep step u32@0\n"
                       "act 770 step=$step len=371 str@4=" + folder + " u32@268=$disk\n"
                       "act 262 step=$step len=4\n");
    return testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), dir.File("install.txt")}, "",
                            {{"ZDISK_IMAGES", image}});
  };
  const std::string before = testrig::ReadRange(image, 0, 62 * 512);
  const auto refused = install(changed);
  EXPECT_NE(refused.out.find("act 770 installBootMan -> 69889 (Boot Manager files are damaged) - The boot manager "
                             "does not know its code file mbr.com"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(testrig::ReadRange(image, 0, 62 * 512), before);
  const auto done = install(installed);
  EXPECT_NE(done.out.find("act 770 installBootMan -> 0"), std::string::npos) << done.out << done.err;
  EXPECT_NE(done.out.find("act 262 applyStep -> 0"), std::string::npos) << done.out;
  EXPECT_EQ(zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(testrig::ReadRange(image, 436, 4).data())),
            bootman::kMbrMarker);
  EXPECT_EQ(testrig::ReadRange(image, 512, 512), before.substr(0, 512)) << "the MBR from before, in sector 1";
  std::size_t records = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("eng/bootman"))) records += e.is_regular_file();
  EXPECT_EQ(records, 1u) << "the installation's record under the engine folder";
}

// Formatting the hidden backup partition again (516, kind 22) keeps the
// recovery environment it carried: the old installation goes before the
// format and a new one, with the boot manager's parameters it had, follows.
TEST_F(BootManBoot, AFormatOfTheHiddenBackupPartitionInstallsItsEnvironmentAgain) {
  ZREQUIRE_TOOL("xorriso");
  static std::uint32_t s_clock = 1000;
  BootManSettings quick;
  quick.clock = [] { return s_clock += 3; };  // fresh headers without waiting
  SetBootManSettings(quick);
  const std::string stage = m_dir.File("stage");
  testrig::WriteFile(stage + "/I386/NTDETECT.COM", "detect");
  testrig::WriteFile(stage + "/I386/SETUPLDR.BIN", "loader");
  const std::string iso = m_dir.File("recovery.iso");
  ASSERT_TRUE(testrig::RunTool({"xorriso", "-as", "mkisofs", "-R", "-o", iso, stage}).ok());
  const auto state = [&](std::uint32_t* environment, std::uint16_t* timeout) {
    std::vector<std::uint8_t> rec(1237, 0);
    rec[433] = 1;
    zbits::PutLE32(rec.data() + 434, At(0, kFree + 2048));
    const EngineError e = stubAct(0, 783, rec.data(), 1237);
    *environment = zbits::GetLE32(rec.data() + 1233) ? zbits::GetLE32(rec.data() + 4) : 0;
    *timeout = zbits::GetLE32(rec.data() + 1130) ? zbits::GetLE16(rec.data() + 1134) : 0;
    return e;
  };
  Start();
  if (HasFatalFailure()) return;
  std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> create(1421, 0);
  zbits::PutLE32(create.data() + 8, 40 * 2048);
  zbits::PutLE32(create.data() + 16, At(s, kFree));
  create[180] = 0x08 | 0x10;
  RecoveryRequest(create.data() + 184, iso, 0, 7);
  ASSERT_EQ(stubAct(s, 515, create.data(), 1421), 0u);
  ASSERT_EQ(Apply(s), 0u);
  std::uint32_t environment = 0;
  std::uint16_t timeout = 0;
  ASSERT_EQ(state(&environment, &timeout), 0u);
  EXPECT_EQ(environment, 4u);
  EXPECT_EQ(timeout, 7u);

  s = OpenStep();
  std::vector<std::uint8_t> format(1707, 0);
  zbits::PutLE32(format.data(), At(s, kFree + 2048));
  format[165] = 22;
  RecoveryRequest(format.data() + 470, iso, 0, 0);  // the parameters come from the installation found
  ASSERT_EQ(stubAct(s, 516, format.data(), 1707), 0u);
  ASSERT_EQ(Apply(s), 0u);
  ASSERT_EQ(state(&environment, &timeout), 0u);
  EXPECT_EQ(environment, 4u) << "installed again";
  EXPECT_EQ(timeout, 7u) << "with the boot manager's parameters it had";
  Stop();
  const auto parts = testrig::ListPartitions(m_image);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].type, "bc");
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_image, parts[2], Fs::kNtfs, &report)) << report;
}

}  // namespace
