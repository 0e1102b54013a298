#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <optional>
#include <vector>

#include <QDir>

#include "platform/win32/Drives.h"
#include "platform/win32/ShellRecord.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

using holvanetest::Q;

using holvanetest::DriveTable;

// Sets environment variables for one test and puts the old values back.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void Set(const char* name, const std::string* value) {
    const char* old = ::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
};

TEST(HolvanePaths, NumberedFoldersOfTheProgram) {
  holvanetest::App();
  testrig::TempDir home;
  EnvGuard env;
  const std::string common = home.File("common"), temp = home.File("tmp");
  env.Set("HOME", &home.path());
  env.Set("XDG_DATA_HOME", nullptr);
  env.Set("ZWIN32_COMMON_APPDATA", &common);
  env.Set("TMPDIR", &temp);
  ::mkdir(home.File("common").c_str(), 0700);
  SetAppFolderForTest("/opt/App");
  const struct {
    int id;
    std::string folder;
  } cases[] = {
      {1, "/opt/App/resource/img/"},  {2, "/opt/App/resource/ui/"},   {3, "/opt/App/resource/lang/"},
      {4, "/opt/App/"},               {5, "/opt/App/resource/xml/"},  {6, "/opt/App/resource/html/"},
      {7, "/opt/App/"},               {8, home.File("tmp") + "/"},    {9, ""},
      {10, home.File("common/holvane_tests/")},
      {11, home.File(".local/share/holvane_tests/")},
      {12, "/opt/"},                  {13, "/opt/"},                  {14, "C:\\"},
      {15, "/opt/App/"},              {0, "/opt/App/"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetAppSubDirectory(c.id).toStdString(), c.folder) << c.id;
  // The documents folder exists once made; 10 and 11 were made on the way.
  ::mkdir(home.File("Documents").c_str(), 0700);
  EXPECT_EQ(GetAppSubDirectory(9).toStdString(), home.File("Documents") + "/");
  EXPECT_TRUE(QDir(Q(home.File(".local/share/holvane_tests"))).exists());
  EXPECT_TRUE(QDir(Q(home.File("tmp"))).exists());

  EXPECT_EQ(GetAppSubDirectory(QStringLiteral("sub/dir")), "/opt/App/sub/dir");
  EXPECT_EQ(GetAppSubDirectory(QStringLiteral("D:/x")), "D:/x");
  EXPECT_EQ(GetAppSubDirectory(QStringLiteral("/abs")), "/abs");
  EXPECT_EQ(GetAppSubDirectory(QVariant(2.5)), "/opt/App/");
  EXPECT_EQ(GetAbsFileName(1, "work1_small.png"), "/opt/App/resource/img/work1_small.png");
  EXPECT_EQ(GetAbsFileName(QStringLiteral("/etc/x/../y"), "f"), "/etc/y/f");
  EXPECT_EQ(GetAbsFileName(QStringLiteral("/srv/data"), "f"), "/srv/data/f");  // no "/srv/dataf"
  EXPECT_EQ(GetAbsFileNameEx(4, "lang", "a.qm", false), "/opt/App/lang/a.qm");
  EXPECT_TRUE(GetAbsFileNameEx(QString::fromStdString(home.path() + "/absent/"), "two/levels", "f", true).isNull());
  EXPECT_EQ(GetUserDataDirectory(false, true, "Vendor", "Product").toStdString(),
            home.File(".local/share/Vendor/Product/"));
  EXPECT_EQ(GetSystemDriveRoot(), "C:\\");
  SetAppFolderForTest(QCoreApplication::applicationDirPath());
}

TEST(HolvanePaths, ModuleNameAndPartitionAddresses) {
  holvanetest::App();
  EXPECT_EQ(GetAppBaseModuleName(), "holvane_tests");
  EXPECT_EQ(BaseModuleNameOf("C:/App/corvane.exe"), "corvane");
  EXPECT_EQ(BaseModuleNameOf("/opt/App/welkor"), "welkor");
  EXPECT_EQ(BaseModuleNameOf("/opt/app.d/welkor"), "welkor");
  EXPECT_EQ(BaseModuleNameOf("corvane.exe"), "corvane.exe");
  EXPECT_TRUE(IsPartitionPathName("zyn://disk1.part2.partlog0.primaryyes/x"));
  EXPECT_TRUE(IsPartitionPathName("disk12.part13.partlog14.primaryno"));
  EXPECT_FALSE(IsPartitionPathName("disk123.part1.partlog1.primaryyes"));
  EXPECT_FALSE(IsPartitionPathName("disk1.part1.partlog1.primarymaybe"));
  EXPECT_FALSE(IsPartitionPathName(""));
}

TEST(HolvanePaths, DriveTypesAndNamesFromAFixtureTable) {
  holvanetest::App();
  testrig::TempDir media;
  testrig::WriteFile(media.File("disc.iso"), "x");
  DriveTable t("A: removable /img/floppy.img \\Device\\Floppy0\n"
               "C: fixed / /dev/sda1 System\n"
               "D: cdrom " + media.File("disc.iso") + "\n"
               "E: removable /media/stick /dev/sdb1\n"
               "N: remote /net/share\n"
               "R: ramdisk /dev/shm\n");
  const struct {
    const char* path;
    unsigned flags;
  } cases[] = {
      {"A:\\", 0x40}, {"C:\\dir", 0x10}, {"c:/dir/file", 0x10}, {"D:", 0x04}, {"E:\\", 0x02},
      {"N:\\x", 0x20}, {"R:\\", 0x08},   {"Q:\\", 0x01},        {"", 0},      {"\\\\server\\share", 0x80},
      {"//server/share", 0x80},          {"relative\\x", 0x01},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDriveTypeFlags(c.path), c.flags) << c.path;
  QStringList roots;
  for (const QFileInfo& f : GetLogicalDriveList()) roots << f.filePath();
  EXPECT_EQ(roots, QStringList({"A:\\", "C:\\", "D:\\", "E:\\", "N:\\", "R:\\"}));
  EXPECT_TRUE(HasCDDrive());
  EXPECT_EQ(GetDriveDisplayName("C:\\dir\\x", "Disk %1"), "System (C:)");
  EXPECT_EQ(GetDriveDisplayName("E:/x", "Disk %1"), "Disk E:");
  EXPECT_EQ(GetDriveDisplayName("E:", ""), "E:\\");

  // Ejecting: the image drive holds a medium, so the eject is asked for (and
  // recorded, since an image has nothing to eject); an empty drive is not.
  ClearRecordedShellCalls();
  EjectVolume('D', true);
  EXPECT_EQ(RecordedShellCalls(), std::vector<std::string>{"eject D:"});
  ClearRecordedShellCalls();
  DriveTable empty("D: cdrom " + media.File("nothing.iso") + "\n");
  EjectAllCDs(true);
  EXPECT_TRUE(RecordedShellCalls().empty());
  EjectAllCDs(false);
  EXPECT_EQ(RecordedShellCalls(), std::vector<std::string>{"eject D:"});
}

TEST(HolvanePaths, DrivesFromTheMountTableWithALoopMountedFatImage) {
  holvanetest::App();
  ::unsetenv("ZWIN32_DRIVES");
  EXPECT_EQ(GetDriveTypeFlags("C:\\"), 0x10);
  ZREQUIRE_FACILITY(testrig::Facility::kRoot);
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  ZREQUIRE_TOOL("mkfs.fat");
  testrig::TempDir d;
  ASSERT_TRUE(testrig::FormatFile(d.File("fat.img"), 16 * testrig::kMiB, testrig::Fs::kFat16));
  ::mkdir(d.File("mnt").c_str(), 0700);
  const testrig::RunResult attach = testrig::RunTool({"losetup", "--find", "--show", d.File("fat.img")});
  ASSERT_TRUE(attach.ok()) << attach.err;
  const std::string loop = attach.out.substr(0, attach.out.find('\n'));
  // The kernel's FAT driver where there is one; else the FUSE one, told to
  // name the loop device as its source as the kernel would.
  const std::string mnt = d.File("mnt");
  bool fuse = false;
  int mounted = ::mount(loop.c_str(), mnt.c_str(), "vfat", MS_RDONLY, nullptr);
  const int kernelErrno = errno;
  std::string fuseMissing;
  if (mounted != 0) {
    fuseMissing = testrig::FacilityMissing(testrig::Facility::kFuse);
    if (fuseMissing.empty() && testrig::HaveTool("fusefat")) {
      fuse = testrig::RunTool({"fusefat", "-o", "ro,fsname=" + loop, loop, mnt}).ok();
      mounted = fuse ? 0 : -1;
    } else if (fuseMissing.empty()) {
      fuseMissing = "missing tool 'fusefat': install the Debian package 'fusefat'";
    }
  }
  std::string letter;
  unsigned flags = 0;
  if (mounted == 0) {
    // Letters follow the mount table, which other tests running beside this
    // one change: a letter that names no root by the time its type is asked
    // was taken by another mount, and the list is read again.
    for (int attempt = 0; attempt < 5 && (letter.empty() || flags == 0x01); ++attempt) {
      letter.clear();
      flags = 0;
      for (const QFileInfo& f : GetLogicalDriveList()) {
        std::string linux;
        if (MapDrivePath(f.filePath().toStdString(), &linux) && linux == mnt + "/") {
          letter = f.filePath().toStdString();
          flags = GetDriveTypeFlags(f.filePath());
        }
      }
    }
    if (fuse)
      testrig::RunTool({"fusermount", "-u", mnt});
    else
      ::umount(mnt.c_str());
  }
  testrig::RunTool({"losetup", "-d", loop});
  ASSERT_EQ(mounted, 0) << "the FAT image could not be mounted: the kernel answered " << std::strerror(kernelErrno)
                        << " and the FUSE driver is not usable (" << fuseMissing << ")";
  EXPECT_EQ(flags, 0x10u) << letter;
  ASSERT_FALSE(letter.empty());
}

TEST(HolvanePaths, ShellExecuteReportsWhatCouldNotRun) {
  holvanetest::App();
  testrig::TempDir d;
  testrig::WriteFile(d.File("report.zzz"), "text");
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", d.path().c_str(), 1);  // no xdg-open: nothing can open a document
  QString error;
  EXPECT_FALSE(ShellExecuteFile(Q(d.File("report.zzz")), "", "Install a viewer.", &error));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(error.startsWith("Could not run <b>")) << error.toStdString();
  EXPECT_TRUE(error.contains("No application is associated with the specified file for this operation.<br>Install a viewer."))
      << error.toStdString();
  error.clear();
  EXPECT_FALSE(ShellExecuteFile(Q(d.File("absent")), "", "note", &error));
  EXPECT_TRUE(error.contains("The system cannot find the file specified.")) << error.toStdString();
  EXPECT_FALSE(error.contains("note"));
}

// A counted block the holder must release once per copy.
struct CountedBlock : IRWBlockHolder {
  int refs = 1;
  int* deleted;
  explicit CountedBlock(int* d) : deleted(d) {}
  void* GetBlock() override { return nullptr; }
  void AddRef() override { ++refs; }
  bool Release() override { return --refs == 0; }
  ~CountedBlock() override { ++*deleted; }
};

TEST(HolvanePaths, BlockHoldersReleaseOnceEach) {
  int deleted = 0;
  {
    CRWBlockMPtr a(new CountedBlock(&deleted));
    CRWBlockMPtr b(a);
    CRWBlockMPtr c;
    c = b;
    c = c;
    EXPECT_EQ(static_cast<CountedBlock*>(a.get())->refs, 3);
    c = CRWBlockMPtr();
    EXPECT_EQ(static_cast<CountedBlock*>(a.get())->refs, 2);
  }
  EXPECT_EQ(deleted, 1);
}

}  // namespace

// Fontconfig keeps caches for the life of the process that Qt's offscreen
// fonts load; they are not ours to free.
// The web engine of the browser stack's web pages also keeps some objects of
// its own until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libQt6WebEngineCore.so\n"; }
