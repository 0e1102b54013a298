// The recovery environment's whole installation (780) from engine_driver,
// from an xorriso image that brings the boot manager's code files. Code
// the boot manager does not know is refused before anything is written,
// with the file named; the program's own code is installed, the PC boots
// through it (qemu-system-i386), and the removal (778) gives back the
// user's loader configurations of a FAT target and sectors 0-62. The FAT
// volume is read by mtype and judged by fsck.fat -n.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "tests/fixtures/Qemu.h"
#include "winboot/KvtFiles.h"

namespace {

using testrig::Fs;

std::string InstalledCode(const char* name) {
  const std::string driver = ENGINE_DRIVER_PATH;
  return testrig::ReadFile(driver.substr(0, driver.rfind('/')) + "/bootman/" + name);
}

// p1 FAT16, the target; p2 active, a boot sector that prints SYSTEM-ONE.
class RecoveryInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("xorriso");
    ZREQUIRE_TOOL("mtype");
    MakeDisk();
  }
  void MakeDisk() {
    m_image = m_dir.File("disk.img");
    testrig::MakeImage(m_image, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_image, "label: dos\nstart=2048, size=30MiB, type=6\nsize=16MiB, type=c, bootable\n"));
    m_parts = testrig::ListPartitions(m_image);
    ASSERT_EQ(m_parts.size(), 2u);
    testrig::WriteRange(m_image, m_parts[1].offset(), testrig::MarkerBootSector("SYSTEM-ONE"));
  }
  void Format(const std::map<std::string, std::string>& files) {
    testrig::FormatOptions fat;
    fat.files = files;
    ASSERT_TRUE(testrig::FormatPartition(m_image, m_parts[0], Fs::kFat16, fat));
  }
  // An image with the environment's Linux files and the given code files.
  std::string Iso(const std::string& mbr, const std::string& main) {
    const std::string src = m_dir.File("iso-src-" + std::to_string(++m_isos));
    std::map<std::string, std::string> files = {{"kvt/mbr.com", mbr}, {"kvt/boot.com", main}};
    for (const char* f : {"kvt/bm_stat", "kvt/bm_hide", "kvt/plug_in.bin", "kvt/plug_in.bmp", "kvt/plug_in.cfg",
                          "vmlinuzp", "initrd.gz"})
      files[f] = std::string("file ") + f + std::string(3000, 'r');
    for (const auto& [path, body] : files) testrig::WriteFile(src + "/" + path, body);
    const std::string iso = m_dir.File("recovery" + std::to_string(m_isos) + ".iso");
    const auto made =
        testrig::RunTool({"xorriso", "-outdev", iso, "-rockridge", "off", "-joliet", "off", "-map", src, "/"});
    EXPECT_TRUE(made.ok()) << made.err;
    return iso;
  }
  // The environment for good on p1 (Linux, or the whole image with the
  // code files of a host folder), the boot manager's prompt set.
  static std::string Request(std::uint32_t code, const std::string& iso, std::uint32_t flags,
                             const std::string& codeFolder = "") {
    const std::string kind = codeFolder.empty() ? "u32@4=2" : "u32@4=4 str@594=/ str@862=" + codeFolder;
    return "act " + std::to_string(code) + " step=$step len=1237 u32@0=2 " + kind + " u32@8=1 str@173=" + iso +
           " u8@433=1 u32@434=$part u32@854=" + std::to_string(flags) +
           " u32@1130=1 u16@1134=0 str@1139=RECOVERY-MENU";
  }
  // Queues the line, expecting `queued`, and applies the step when the
  // queue took it, expecting `applied`.
  testrig::RunResult Run(const std::string& line, const std::string& queued, const std::string& applied,
                         const std::string& engine = "engine") {
    std::string script =
        "act 524 len=4 u32@0=2\nact 258 len=4 step:u32@0\nexpect 0\nkeep step u32@0\n"
        "act 302 step=$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156\nexpect 0\nkeep part u32@156\n" +
        line + "\nexpect " + queued + "\n";
    if (queued == "0") script += "act 262 step=$step len=4\nexpect " + applied + "\n";
    testrig::WriteFile(m_dir.File("script.txt"), script);
    return enginerun::EngineDriver(m_image, m_dir.File(engine), {"-q", m_dir.File("script.txt")});
  }
  // A file of p1 as mtype reads it; "<none>" when there is none.
  std::string Fat(const std::string& path) const {
    const auto r = testrig::RunTool({"mtype", "-i", m_image + "@@" + std::to_string(m_parts[0].offset()), "::" + path},
                                    "", {{"MTOOLS_SKIP_CHECK", "1"}});
    return r.ok() ? r.out : "<none>";
  }

  testrig::TempDir m_dir;
  std::string m_image;
  std::vector<testrig::PartSpan> m_parts;
  int m_isos = 0;
};

// Code files whose digests the installed list lacks, one byte changed: the
// whole run is refused as it is planned (the image's code, or the code
// folder of the whole-image kind), and also when it is carried out at once;
// the boot-manager step alone is refused at its apply, before it saves the
// first sectors. Each leaves the disk byte for byte as it was.
TEST_F(RecoveryInstall, CodeTheBootManagerDoesNotKnowIsRefusedBeforeAnyWrite) {
  const std::string mbr = InstalledCode("mbr.com"), main = InstalledCode("boot.com");
  ASSERT_EQ(mbr.size(), 512u);
  ASSERT_FALSE(main.empty());
  std::string otherMbr = mbr, otherMain = main;
  otherMbr[100] = static_cast<char>(otherMbr[100] ^ 1);
  otherMain[200] = static_cast<char>(otherMain[200] ^ 1);
  const struct {
    const char* what;
    std::string mbr, main;
    std::uint32_t code, flags;
    bool wholeImage;
    const char* queued;
    const char* named;
  } cases[] = {
      {"the image's MBR code, planned", otherMbr, main, 780, 0, false, "69889", "code file mbr.com"},
      {"the image's main code, planned", mbr, otherMain, 780, 0, false, "69889", "code file boot.com"},
      {"the image's MBR code, run at once", otherMbr, main, 780, kvt::kFlagRunNow, false, "69889",
       "code file mbr.com"},
      {"the code folder of the whole image, planned", otherMbr, main, 780, 0, true, "69889", "code file mbr.com"},
      {"the install folder's main code, applied", mbr, otherMain, 779, 0, false, "0", "code file boot.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Format({{"keep.txt", "the user's file"}, {"kvt_inst/kvt/mbr.com", c.mbr}, {"kvt_inst/kvt/boot.com", c.main}});
    const std::string iso = Iso(c.mbr, c.main);
    const std::string folder = m_dir.File("code" + std::to_string(m_isos));
    testrig::WriteFile(folder + "/mbr.com", c.mbr);
    testrig::WriteFile(folder + "/boot.com", c.main);
    const std::string before = testrig::Sha256(m_image);
    const testrig::RunResult run = Run(Request(c.code, iso, c.flags, c.wholeImage ? folder : ""), c.queued, "69889");
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_NE(run.out.find("-> 69889 (Boot Manager files are damaged) - The boot manager does not know its " +
                           std::string(c.named)),
              std::string::npos)
        << run.out;
    EXPECT_EQ(testrig::Sha256(m_image), before);
  }
}

// No recovery image opens, the request's nor the settings' nor the last
// resort: the whole run is refused as it is planned, and when carried out
// at once, with the paths tried named; the disk stays as it was.
TEST_F(RecoveryInstall, WithoutARecoveryImageTheRunIsRefusedNamingThePathsTried) {
  Format({{"keep.txt", "the user's file"}});
  const std::string missing = m_dir.File("nowhere/recovery.iso");
  for (const std::uint32_t flags : {0u, kvt::kFlagRunNow}) {
    SCOPED_TRACE(flags ? "run at once" : "planned");
    const std::string before = testrig::Sha256(m_image);
    const testrig::RunResult run = Run(Request(780, missing, flags), "65571", "");
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    EXPECT_NE(run.out.find("-> 65571 (Can't open/create file) - The recovery image cannot be found: no file opens at "
                           "any of the paths tried (" + missing + ", "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("/bootcd/bootcd.iso).\n"), std::string::npos) << run.out;
    EXPECT_EQ(testrig::Sha256(m_image), before);
  }
}

// The image brings the program's own code: the installation finishes, the
// PC starts the boot manager, whose menu starts the installed system. The
// user's loader configurations on the FAT target are kept (the short name
// the configuration takes there too) and come back with the removal.
TEST_F(RecoveryInstall, TheImagesOwnCodeBootsAndTheRemovalGivesBackTheUsersFiles) {
  Format({{"keep.txt", "the user's file"},
          {"etc/lilo.con", "the user's own short configuration\n"},
          {"etc/lilo.conf", "the user's own configuration\n"}});
  const std::string iso = Iso(InstalledCode("mbr.com"), InstalledCode("boot.com"));
  const std::string track = testrig::ReadRange(m_image, 0, 63 * 512);
  const testrig::RunResult install = Run(Request(780, iso, 0), "0", "0");
  ASSERT_TRUE(install.ok()) << install.out << install.err;
  EXPECT_TRUE(KvtIsOwnLoaderConfig(Fat("/etc/lilo.con"))) << "ours under the short name";
  EXPECT_EQ(Fat("/etc/lilo.con.kvt"), "the user's own short configuration\n");
  EXPECT_EQ(Fat("/etc/lilo.kvt"), "the user's own configuration\n");
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_image, m_parts[0], Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;

  testrig::QemuBoot boot;
  boot.disk = m_image;
  boot.snapshot = true;
  boot.marker = "SYSTEM-ONE";
  boot.answers = {{"starts the first: ", "\r"}};
  const testrig::QemuResult booted = testrig::BootInQemu(boot);
  EXPECT_TRUE(booted.reached) << booted.serial;
  // The default title whole, as the menu shows it.
  EXPECT_NE(booted.serial.find("RECOVERY-MENU\r\n  1. Installed OS\r\n"), std::string::npos) << booted.serial;

  const testrig::RunResult removal =
      Run("act 778 step=$step len=1237 u32@0=2 u32@4=2 u32@8=1 u8@433=1 u32@434=$part", "0", "0");
  ASSERT_TRUE(removal.ok()) << removal.out << removal.err;
  EXPECT_EQ(Fat("/etc/lilo.con"), "the user's own short configuration\n");
  EXPECT_EQ(Fat("/etc/lilo.conf"), "the user's own configuration\n");
  for (const char* gone : {"/etc/lilo.con.kvt", "/etc/lilo.kvt", "/etc/kvtlin", "/kvt/oldmbrs.bin"})
    EXPECT_EQ(Fat(gone), "<none>") << gone;
  EXPECT_EQ(Fat("/keep.txt"), "the user's file");
  EXPECT_EQ(testrig::ReadRange(m_image, 0, 63 * 512), track) << "sectors 0-62 as they were";
  EXPECT_TRUE(testrig::CheckPartition(m_image, m_parts[0], Fs::kFat16, &report)) << report;
}

// The removal gives back sectors 0-62 as they were before the first
// installation, from the first sectors saved on the target, whichever
// engine folder the removal runs from and however often the environment
// was installed. The track before holds code that prints a marker, and
// data of the user's own in the sectors the boot manager writes (its saved
// MBR, code, header and menu): after the removal the PC starts that code.
TEST_F(RecoveryInstall, EveryRemovalGivesBackTrackZeroAsItWasBeforeTheFirstInstallation) {
  const std::string iso = Iso(InstalledCode("mbr.com"), InstalledCode("boot.com"));
  const struct {
    const char* what;
    std::vector<std::string> installs;  // the engine folder of each installation
    std::string removal;
  } cases[] = {
      {"installed, removed from a fresh engine folder", {"engine-a"}, "engine-b"},
      {"installed twice, removed from the same folder", {"engine-a", "engine-a"}, "engine-a"},
      {"installed twice from two folders, removed from a third", {"engine-a", "engine-b"}, "engine-c"},
  };
  std::string report;
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fresh = "-" + std::to_string(++run);  // no folder is shared between cases
    MakeDisk();
    Format({{"keep.txt", "the user's file"}});
    std::string sector0 = testrig::ReadRange(m_image, 0, 512);
    const std::string code = testrig::MarkerBootSector("TRACK-AS-BEFORE");
    sector0.replace(0, 440, code.substr(0, 440));
    testrig::WriteRange(m_image, 0, sector0);
    for (const std::uint32_t s : {1u, 2u, 3u, 4u, 58u, 60u})
      testrig::WriteRange(m_image, s * 512u, std::string(512, static_cast<char>('a' + s % 26)));
    const std::string track = testrig::ReadRange(m_image, 0, 63 * 512);
    for (const std::string& folder : c.installs) {
      const testrig::RunResult install = Run(Request(780, iso, 0), "0", "0", folder + fresh);
      ASSERT_TRUE(install.ok()) << install.out << install.err;
    }
    ASSERT_NE(testrig::ReadRange(m_image, 0, 63 * 512), track) << "the installation wrote track 0";
    const testrig::RunResult removal =
        Run("act 778 step=$step len=1237 u32@0=2 u32@4=2 u32@8=1 u8@433=1 u32@434=$part", "0", "0", c.removal + fresh);
    ASSERT_TRUE(removal.ok()) << removal.out << removal.err;
    const std::string after = testrig::ReadRange(m_image, 0, 63 * 512);
    std::string changed;
    for (std::uint32_t s = 0; s < 63; ++s)
      if (after.compare(s * 512u, 512, track, s * 512u, 512) != 0) changed += " " + std::to_string(s);
    EXPECT_EQ(changed, "") << "sectors not as they were";
    EXPECT_EQ(Fat("/keep.txt"), "the user's file");
    EXPECT_EQ(Fat("/kvt/oldmbrs.kvt"), "<none>");
    EXPECT_TRUE(testrig::CheckPartition(m_image, m_parts[0], Fs::kFat16, &report)) << report;
    EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  }
  testrig::QemuBoot boot;
  boot.disk = m_image;
  boot.snapshot = true;
  boot.marker = "TRACK-AS-BEFORE";
  const testrig::QemuResult booted = testrig::BootInQemu(boot);
  EXPECT_TRUE(booted.reached) << booted.serial;
}

}  // namespace
