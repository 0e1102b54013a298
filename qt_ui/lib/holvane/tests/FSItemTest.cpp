// File items from URL texts, drive names, filters and the bounded layout
// item.
#include <gtest/gtest.h>

#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

namespace {

TEST(FSItem, UrlTextsGiveTheirTypesAndPaths) {
  holvanetest::App();
  const struct {
    const char* url;
    int type;
    const char* path;
    bool dir;
  } cases[] = {
      {"zyn://disk1.part2.partlog0.primaryyes/dir/file.zqa", 1, "/dir/file.zqa", false},
      {"ZYN://disk1.part2.partlog0.primaryyes/dir/", 1, "/dir/", true},
      {"Zyn://disk1.part2.partlog0.primaryyes/x", 1, "/x", false},
      {"zyn://not-an-address/x", 1, "", false},
      {"netn:///root|/*server/share/folder", 4, "\\\\server\\share\\folder", false},
      {"\\\\server\\share\\x", 4, "\\\\server\\share\\x", false},
      {"/home/user/backup?1.zqa", 0, "/home/user/backup?1.zqa", false},
      {"/home/user/folder/", 0, "/home/user/folder/", true},
      {"file:///tmp/a#b", 0, "/tmp/a#b", false},
  };
  for (const auto& c : cases) {
    const CFSItem item{QString::fromUtf8(c.url)};
    EXPECT_EQ(item.GetItemType(), c.type) << c.url;
    EXPECT_EQ(item.GetPath(), c.path) << c.url;
    EXPECT_EQ(item.IsDir(), c.dir) << c.url;
    EXPECT_TRUE(item.IsFSObject()) << c.url;
  }
  const CFSItem driver(QStringLiteral("zyn://disk1.part2.partlog0.primaryyes/x"));
  ASSERT_NE(driver.GetZYNKAddr(), nullptr);
  EXPECT_EQ(driver.GetZYNKAddr()->GetDiskNumber(), 1u);
  EXPECT_TRUE(driver.IsZYNK());
  EXPECT_EQ(MakeZYNKURL(driver.GetZYNKAddr(), "x"), "zyn://disk1.part2.partlog0.primaryyes/x");
  // An archive: the archive file and the place inside it. A password in the
  // URL text is dropped: it never travels inside URLs, only in the item.
  CFSItem archive(QStringLiteral("zqa://:secret@disk1.part2.partlog0.primaryyes/b/arc.zqa?inner/file"));
  EXPECT_EQ(archive.GetItemType(), CFSItem::kArchive);
  ASSERT_NE(archive.GetZYNKAddr(), nullptr);
  EXPECT_EQ(archive.GetArchivePath(), "/b/arc.zqa");
  EXPECT_EQ(archive.GetRawPath(), "inner/file");
  EXPECT_EQ(archive.GetPassword(), "");
  EXPECT_FALSE(archive.GetURL().toString().contains("secret"));
  archive.SetPassword("secret");
  EXPECT_EQ(archive.GetPassword(), "secret");
  EXPECT_FALSE(archive.GetURL().toString().contains("secret"));
  EXPECT_FALSE(CFSItem().IsFSObject());
  EXPECT_EQ(MakeNetNURL(""), "netn:///");
}

TEST(FSItem, SharingSettersAndFileNames) {
  holvanetest::App();
  CFSItem a(QStringLiteral("C:/a/b"));
  CFSItem shared = a;
  const CFSItem clone = a.Clone();
  a.SetFileName("x");
  EXPECT_EQ(shared.GetRawPath(), "C:/a/x");
  EXPECT_EQ(clone.GetRawPath(), "C:/a/b");
  CFSItem folder(QStringLiteral("C:/a/"));
  folder.SetFileName("x");
  EXPECT_EQ(folder.GetRawPath(), "C:/a/x");
  EXPECT_FALSE(folder.IsDir());
  CFSItem net(QStringLiteral("\\\\srv\\share\\old"));
  net.SetFileName("new");
  EXPECT_EQ(net.GetRawPath(), "\\\\srv\\share\\new");
  CFSItem bare(CFSItem::kLocal);
  bare.SetRawPath("name");
  bare.SetDir(true);
  bare.SetFileName("x");
  EXPECT_EQ(bare.GetRawPath(), "name");
  EXPECT_FALSE(bare.IsDir());
  testrig::TempDir dir;
  testrig::WriteFile(dir.File("here"), "x");
  CFSItem local(holvanetest::Q(dir.File("")));
  EXPECT_TRUE(local.CheckFileExistance("here"));
  EXPECT_FALSE(local.CheckFileExistance("gone"));
  EXPECT_EQ(CFilterDesc("All files", "*.*, *").Masks(), QStringList({"*.*", "*"}));
  EXPECT_EQ(CFilterDesc("Images", "*.zqa;*.img|*.iso").Masks(), QStringList({"*.zqa", "*.img", "*.iso"}));
}

TEST(FSItem, BoundedLayoutItemKeepsItsBounds) {
  CBoundedLayoutItem item;
  EXPECT_TRUE(item.geometry().isNull());
  item.SetMinimumSize(QSize(20, 10));
  item.SetMaximumSize(QSize(100, 524287));
  item.setGeometry(QRect(7, 9, 300, 40));
  EXPECT_EQ(item.geometry(), QRect(7, 9, 100, 40));
  EXPECT_TRUE(item.isEmpty());
}

TEST(FSItem, DriveNamesAndIcons) {
  holvanetest::App();
  testrig::TempDir dir;
  testrig::WriteFile(dir.File("drives"), "A: removable /img/floppy.img \\Device\\Floppy0\nC: fixed / /dev/sda1\n"
                                         "E: removable /media/stick /dev/sdb1 STICK\n");
  ::setenv("ZWIN32_DRIVES", dir.File("drives").c_str(), 1);
  QString name, icon;
  EXPECT_FALSE(GetDriveNameAndIcon("C:\\", 0x04, &name, &icon));
  EXPECT_EQ(name, "C:\\");
  ASSERT_TRUE(GetDriveNameAndIcon("C:\\", 0x10, &name, &icon));
  EXPECT_EQ(name, "Local Disk (C:)");
  EXPECT_EQ(icon, "hdd_small");
  ASSERT_TRUE(GetDriveNameAndIcon("E:/", 0x02, &name, &icon));
  EXPECT_EQ(name, "STICK (E:)");
  EXPECT_EQ(icon, "removable_small");
  ASSERT_TRUE(GetDriveNameAndIcon("A:\\", 0x40, &name, &icon));
  EXPECT_EQ(name, " (A:)");
  EXPECT_TRUE(icon.isEmpty());
  ::unsetenv("ZWIN32_DRIVES");
}

}  // namespace
