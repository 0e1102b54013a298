// The BOOT.INI correction (539) run from engine_driver on disks whose boot
// partition holds BOOT.INI while the installation it boots lies on the next
// partition: the stale line is rebound to that partition, the file is saved
// whole with its read-only, hidden and system attributes, the installation's
// partition stays byte for byte as it was, and the checkers pass the volume.
// The file is read back by mtype or ntfscat, the attributes by mattrib or
// ntfs-3g. A folder that could begin MININT and a line of the second disk
// are read as the loader reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "winboot/tests/WinLayout.h"
#include "winboot/tests/WinTestFiles.h"

namespace {

using testrig::Fs;

struct ApartCase {
  const char* fixture;
  Fs boot;
};
void PrintTo(const ApartCase& c, std::ostream* os) { *os << c.fixture; }

class CorrectBootIniApart : public ::testing::TestWithParam<ApartCase> {
 protected:
  // 539 on the first disk, queued on a step and applied; the apply's
  // answer is expected.
  testrig::RunResult Correct(const std::string& image, const std::string& expect) {
    const std::string script = m_dir.File("correct.txt");
    testrig::WriteFile(script,
                       "act 524 len=4 u32@0=2\n"
                       "act 258 len=4 step:u32@0\n"
                       "expect 0\n"
                       "keep step u32@0\n"
                       "act 128 step=$step len=529 disk:u32@17\n"
                       "keep disk u32@17\n"
                       "act 539 step=$step len=462 u32@4=$disk\n"
                       "expect 0\n"
                       "act 262 step=$step len=4\n"
                       "expect " +
                           expect + "\n");
    return enginerun::EngineDriver(image, m_dir.File("engine"), {"-q", script});
  }

  // BOOT.INI of the boot volume, as the file system's own tool reads it.
  static std::string BootIni(const std::string& volume, Fs fs) {
    const testrig::RunResult r = fs == Fs::kNtfs ? testrig::RunTool({"ntfscat", volume, "BOOT.INI"})
                                                 : testrig::RunTool({"mtype", "-i", volume, "::BOOT.INI"});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  }

  // The read-only, hidden and system bits of BOOT.INI.
  static std::uint32_t Attributes(const std::string& volume, Fs fs) {
    if (fs != Fs::kNtfs) {
      const testrig::RunResult r = testrig::RunTool({"mattrib", "-i", volume, "::/BOOT.INI"});
      EXPECT_TRUE(r.ok()) << r.err;
      // "  A  SHR     ::/BOOT.INI": the letters before the name.
      const std::string flags = r.out.substr(0, r.out.find("::"));
      return (flags.find('R') != std::string::npos ? 0x1u : 0u) | (flags.find('H') != std::string::npos ? 0x2u : 0u) |
             (flags.find('S') != std::string::npos ? 0x4u : 0u);
    }
    testrig::ReadOnlyMount mount(volume, fs);
    EXPECT_TRUE(mount.ok()) << mount.error();
    if (!mount.ok()) return 0;
    const testrig::RunResult r =
        testrig::RunTool({"getfattr", "-e", "hex", "-n", "system.ntfs_attrib_be", mount.path() + "/BOOT.INI"});
    EXPECT_TRUE(r.ok()) << r.err;
    // "system.ntfs_attrib_be=0x00000027"
    const std::size_t at = r.out.find('=');
    return at == std::string::npos ? 0u
                                   : static_cast<std::uint32_t>(std::strtoul(r.out.c_str() + at + 1, nullptr, 16)) & 0x7u;
  }

  testrig::TempDir m_dir;
};

TEST_P(CorrectBootIniApart, TheStaleLineIsReboundToTheInstallationsPartition) {
  const ApartCase& c = GetParam();
  ZREQUIRE_TOOL(c.boot == Fs::kNtfs ? "ntfscat" : "mtype");
  ZREQUIRE_TOOL(c.boot == Fs::kNtfs ? "getfattr" : "mattrib");
  const std::string image = testrig::PrivateCopy(c.fixture, m_dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  const std::string installation = testrig::Sha256(image, parts[1].offset(), parts[1].bytes());
  const std::string volume = m_dir.File("boot.vol");
  testrig::ExtractPartition(image, parts[0], volume);
  ASSERT_EQ(BootIni(volume, c.boot), wintest::kApartBootIni);
  ASSERT_EQ(Attributes(volume, c.boot), wintest::kBootFileAttributes);

  const testrig::RunResult run = Correct(image, "0");
  ASSERT_TRUE(run.ok()) << run.out << run.err;
  testrig::ExtractPartition(image, parts[0], volume);
  EXPECT_EQ(BootIni(volume, c.boot),
            "[boot loader]\r\n"
            "timeout=30\r\n"
            "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
            "[operating systems]\r\n"
            "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional (on Volume 2)\" "
            "/fastdetect /noexecute=optin\r\n");
  EXPECT_EQ(Attributes(volume, c.boot), wintest::kBootFileAttributes);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, c.boot, &report)) << report;
  EXPECT_EQ(testrig::Sha256(image, parts[1].offset(), parts[1].bytes()), installation);

  // The corrected file names the installation: a second run finds nothing to do.
  const std::string corrected = testrig::Sha256(image, parts[0].offset(), parts[0].bytes());
  const testrig::RunResult again = Correct(image, "73754");
  EXPECT_TRUE(again.ok()) << again.out << again.err;
  EXPECT_EQ(testrig::Sha256(image, parts[0].offset(), parts[0].bytes()), corrected);
}

INSTANTIATE_TEST_SUITE_P(Volumes, CorrectBootIniApart,
                         ::testing::Values(ApartCase{"winboot-bootini-fat", Fs::kFat16},
                                           ApartCase{"winboot-bootini-ntfs", Fs::kNtfs}),
                         [](const auto& info) { return info.param.boot == Fs::kNtfs ? "Ntfs" : "Fat"; });

// The lines as the loader reads them when the disk starts: a folder whose
// name could begin MININT ("MIN") is no installation and gets no line, and
// on the second disk a line naming rdisk(1) names nothing, for that disk is
// rdisk(0) when it starts: the line is rebound to it.
TEST(CorrectBootIni, FoldersAndDisksAsTheLoaderSeesThem) {
  ZREQUIRE_TOOL("mtype");
  const std::string line = "\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n";
  const auto bootIni = [&](int rdisk) {
    const std::string arc = "multi(0)disk(0)rdisk(" + std::to_string(rdisk) + ")partition(1)";
    return "[boot loader]\r\ntimeout=30\r\ndefault=" + arc + "\\WINDOWS\r\n[operating systems]\r\n" + arc + line;
  };
  const struct {
    const char* what;
    bool secondDisk;
    std::string folder;  // a second copy of WINDOWS, or none
    std::string before;
    const char* applied;
    std::string after;
  } cases[] = {
      {"a copy in MIN", false, "MIN", bootIni(0), "73754", bootIni(0)},
      {"a copy in MINI", false, "mini", bootIni(0), "73754", bootIni(0)},
      {"rdisk(1) on the second disk", true, "", bootIni(1), "0",
       "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
       "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)"
       "\\WINDOWS=\"Microsoft Windows XP Professional (on Volume 1)\" /fastdetect\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testrig::TempDir dir;
    const std::string first = dir.File("first.img"), image = dir.File("disk.img");
    testrig::MakeImage(first, 16 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(first, "label: dos\nstart=2048, size=8MiB, type=83\n"));
    testrig::MakeImage(image, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=40MiB, type=c, bootable\n"));
    const testrig::PartSpan part = testrig::ListPartitions(image).at(0);
    testrig::FormatOptions xp;
    xp.files = {{"NTLDR", std::string(wintest::kXpLoaderBytes, 'L')},
                {"NTDETECT.COM", std::string(wintest::kXpDetectBytes, 'D')},
                {"BOOT.INI", c.before}};
    for (const std::string& folder : {std::string("WINDOWS"), c.folder}) {
      if (folder.empty()) continue;
      xp.files[folder + "/system32/ntoskrnl.exe"] = wintest::PeWithVersion(0x50001, wintest::kXpSp2);
      xp.files[folder + "/system32/secpol.msc"] = "x";
    }
    ASSERT_TRUE(testrig::FormatPartition(image, part, Fs::kFat32, xp));
    const std::string script = dir.File("correct.txt");
    testrig::WriteFile(script, "act 524 len=4 u32@0=2\nact 258 len=4 step:u32@0\nexpect 0\nkeep step u32@0\n"
                               "act 302 step=$step len=160 u32@0=8 u32@4=" + std::string(c.secondDisk ? "1" : "0") +
                                   " disk:u32@156\nexpect 0\nkeep disk u32@156\n"
                                   "act 539 step=$step len=462 u32@4=$disk\nexpect 0\n"
                                   "act 262 step=$step len=4\nexpect " + c.applied + "\n");
    const testrig::RunResult run =
        enginerun::EngineDriver(c.secondDisk ? first + ":" + image : image, dir.File("engine"), {"-q", script});
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    const testrig::RunResult ini = testrig::RunTool(
        {"mtype", "-i", image + "@@" + std::to_string(part.offset()), "::BOOT.INI"}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
    ASSERT_TRUE(ini.ok()) << ini.err;
    EXPECT_EQ(ini.out, c.after);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, part, Fs::kFat32, &report)) << report;
  }
}

}  // namespace
