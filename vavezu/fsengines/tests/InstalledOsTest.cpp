// Installed-system detection on FAT, NTFS and ext2 images made by the real
// tools, with boot-sector texts and loader files planted in them: each gets
// the system code its boot sector and files call for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/InstalledOs.h"

namespace {

constexpr std::uint32_t kOsFirst = 2048;
constexpr std::uint32_t kOsSectors = 163840;  // 80 MiB: room for FAT32's clusters

struct OsCase {
  const char* name;
  testrig::Fs fs;
  std::string bootText;                                   // planted in the boot code
  std::vector<std::pair<std::string, std::string>> files;  // root files and contents
  int expected;
  bool noSignature = false;                               // the boot sector loses 0xAA55
  bool ownBootCode = false;                               // our OEM name, code byte 6
};

void PrintTo(const OsCase& c, std::ostream* os) { *os << c.name; }

std::string Sized(std::size_t n, const std::string& inside = "") {
  std::string s(n, 'x');
  s.replace(n / 2, inside.size(), inside);
  return s;
}

class InstalledOs : public ::testing::TestWithParam<OsCase> {
 protected:
  testrig::TempDir m_dir;
  CCoreDisks m_disks;
};

TEST_P(InstalledOs, TheBootSectorAndFilesNameTheSystem) {
  const OsCase& c = GetParam();
  const bool fat = c.fs == testrig::Fs::kFat16 || c.fs == testrig::Fs::kFat32;
  const std::string volume = m_dir.File("volume.img");
  testrig::MakeImage(volume, std::uint64_t{kOsSectors} * 512);
  testrig::TempDir stage;
  for (const auto& [name, data] : c.files) testrig::WriteFile(stage.File("root/" + name), data);
  // One tool call to make the volume, one to put all its files in.
  if (fat) {
    ZREQUIRE_TOOL("mkfs.fat");
    ZREQUIRE_TOOL("mcopy");
    ASSERT_TRUE(testrig::RunTool({"mkfs.fat", "-F", c.fs == testrig::Fs::kFat16 ? "16" : "32", volume}).ok());
    if (!c.files.empty()) {
      std::vector<std::string> argv = {"mcopy", "-i", volume};
      for (const auto& f : c.files) argv.push_back(stage.File("root/" + f.first));
      argv.push_back("::/");
      const testrig::RunResult r = testrig::RunTool(argv, "", {{"MTOOLS_SKIP_CHECK", "1"}});
      ASSERT_TRUE(r.ok()) << r.err;
    }
  } else if (c.fs == testrig::Fs::kNtfs) {
    ZREQUIRE_TOOL("mkntfs");
    ZREQUIRE_TOOL("ntfscp");
    ASSERT_TRUE(testrig::RunTool({"mkntfs", "-Q", "-F", volume}).ok());
    for (const auto& f : c.files)
      ASSERT_TRUE(testrig::RunTool({"ntfscp", "-f", volume, stage.File("root/" + f.first), f.first}).ok());
  } else {
    ZREQUIRE_TOOL("mke2fs");
    ASSERT_TRUE(testrig::RunTool({"mke2fs", "-q", "-F", "-t", "ext2", "-d", stage.File("root"), volume}).ok());
  }
  if (!c.bootText.empty()) testrig::WriteRange(volume, 416, c.bootText);
  if (c.noSignature) testrig::WriteRange(volume, 510, std::string(2, '\0'));
  if (c.ownBootCode) {
    testrig::WriteRange(volume, 3, "VANDREL#");
    testrig::WriteRange(volume, 509, "\x06");
  }
  const std::string image = m_dir.File("disk.img");
  testrig::MakeImage(image, (std::uint64_t{kOsFirst} + kOsSectors) * 512);
  testrig::CopyRange(volume, 0, image, std::uint64_t{kOsFirst} * 512, std::uint64_t{kOsSectors} * 512);
  m_disks.AddImage(image);
  m_disks.Start();

  // Through the core's identification in full, as the partition objects ask.
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = fat ? (c.fs == testrig::Fs::kFat16 ? 0x06 : 0x0B) : c.fs == testrig::Fs::kNtfs ? 0x07 : 0x83;
  r.firstSector = kOsFirst;
  r.hiddenSectors = kOsFirst;
  r.sectorCount = kOsSectors;
  r.maxSectorCount = kOsSectors;
  r.flagsA |= 0x10;
  // A FAT boot sector without its signature is still a FAT volume to the
  // probe, as to the kernel and fsck.fat; it boots no system.
  ASSERT_EQ(GetPartitionFsInfo(&r), 0u);
  EXPECT_EQ(static_cast<int>(r.fsParam8.Get()), c.expected & 0xFFFF);
  FsJobParams job{};
  job.disk = 0x80;
  job.firstSector = kOsFirst;
  job.sectorCount = kOsSectors;
  job.fsType = r.fsKind;
  EXPECT_EQ(DetectInstalledOs(job), c.expected);
}

const std::string kNtldrV4 = Sized(30000, "NTDETECT V4.0");

INSTANTIATE_TEST_SUITE_P(
    Planted, InstalledOs,
    ::testing::Values(
        OsCase{"NtLoaderWithBootIni", testrig::Fs::kFat16, "NTLDR is missing BOOT", {{"NTLDR", kNtldrV4}, {"BOOT.INI", "[boot loader]\n"}}, 5},
        OsCase{"NtLoaderOlder", testrig::Fs::kFat32, "NTLDR is missing BOOT", {{"NTLDR", Sized(30000)}, {"BOOT.INI", "[boot loader]\n"}}, 4},
        OsCase{"NtLoaderWithoutBootIni", testrig::Fs::kFat16, "NTLDR is missing BOOT", {{"NTLDR", kNtldrV4}}, 0},
        OsCase{"Windows2000OnFat", testrig::Fs::kFat32, "NTLDR is missing", {{"NTLDR", Sized(1000)}}, 6},
        OsCase{"Windows2000LoaderMissing", testrig::Fs::kFat32, "NTLDR is missing", {}, 0},
        OsCase{"NoSignature", testrig::Fs::kFat16, "NTLDR is missing", {{"NTLDR", Sized(1000)}}, 0, true},
        OsCase{"MsDos", testrig::Fs::kFat16, "IO      SYS", {{"IO.SYS", Sized(51199)}}, 1},
        OsCase{"Windows98", testrig::Fs::kFat32, "IO      SYS", {{"IO.SYS", Sized(51200, "FAT32")}}, 3},
        OsCase{"Windows95", testrig::Fs::kFat16, "IO      SYS", {{"IO.SYS", Sized(51200)}}, 2},
        OsCase{"WindowsMe", testrig::Fs::kFat16, "IO      SYS",
               {{"IO.SYS", Sized(51200)}, {"COMMAND.COM", Sized(9000, "Millennium")}}, 3},
        OsCase{"Windows95WithCommand", testrig::Fs::kFat16, "IO      SYS",
               {{"IO.SYS", Sized(51200)}, {"COMMAND.COM", Sized(9000)}}, 2},
        // Our own boot code, made for the system of code 6.
        OsCase{"OwnBootCode", testrig::Fs::kFat16, "", {}, 0x106, false, true},
        OsCase{"NtfsWindows2000", testrig::Fs::kNtfs, "", {{"ntldr", Sized(30000)}}, 6},
        OsCase{"NtfsNt4", testrig::Fs::kNtfs, "", {{"ntldr", kNtldrV4}}, 5},
        OsCase{"NtfsRootText", testrig::Fs::kNtfs, "", {{"ntldr", kNtldrV4 + "<Windows root>"}}, 6},
        OsCase{"NtfsWithoutLoader", testrig::Fs::kNtfs, "", {}, 0},
        OsCase{"Ext2", testrig::Fs::kExt2, "", {{"ntldr", kNtldrV4}, {"io.sys", Sized(100)}}, 0}),
    [](const ::testing::TestParamInfo<OsCase>& i) { return std::string(i.param.name); });

TEST(InstalledOsText, NulsBecomeBlanksAndTheLastByteEndsTheText) {
  std::uint8_t b[] = {'A', 0, 'B', 0, 'C'};
  NulsToSpaces(b, sizeof b);
  EXPECT_STREQ(reinterpret_cast<const char*>(b), "A B ");
}

}  // namespace
