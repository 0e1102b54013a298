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
  auto* kvt = reinterpret_cast<KvtInstallParams*>(create.data() + 184);
  kvt->scenario = 2;
  kvt->environment = 4;
  kvt->mode = 1;
  std::snprintf(kvt->imagePath, sizeof kvt->imagePath, "%s", iso.c_str());
  std::snprintf(kvt->installRoot, sizeof kvt->installRoot, "/");
  std::snprintf(kvt->codeFolder, sizeof kvt->codeFolder, "%s/bootman", ProgramFolder().c_str());
  kvt->flags = 0x1;  // the boot manager and its menu stay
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

}  // namespace
