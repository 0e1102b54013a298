// Folders inside unmounted FAT and NTFS images listed through the
// file-system driver, compared with one recursive listing of the real tool
// per image (mdir, ntfsls); driver path names and folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSet>
#include <cstring>
#include <functional>
#include <sstream>

#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/tests/ImageListings.h"
#include "qt_ui/lib/holvane/tests/SpinLoop.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "tests/fixtures/Fixtures.h"
#include "zynkapi/zynkapi.h"

namespace {

using testrig::Fs;

// Every path below the root through the driver; folders end in "/".
QSet<QString> DriverTree(const std::shared_ptr<ZYNK::CRWBlock>& block, QMap<QString, quint64>* sizes) {
  QSet<QString> out;
  std::function<void(const QString&)> walk = [&](const QString& dir) {
    CZynDir d(block, dir);
    QList<CZynEntry> entries;
    EXPECT_TRUE(d.Enumerate(&entries)) << dir.toStdString() << " " << std::hex << d.GetLastError();
    EXPECT_EQ(d.GetLastError(), 0u);
    for (CZynEntry& e : entries) {
      EXPECT_EQ(e.GetDirPath(), dir == "/" ? QString("/") : dir.chopped(1)) << e.GetPath().toStdString();
      if (e.IsDir()) {
        out << e.GetPath() + "/";
        walk(e.GetPath() + "/");
      } else {
        out << e.GetPath();
        (*sizes)[e.GetPath()] = e.GetSize();
      }
    }
  };
  walk("/");
  return out;
}

using holvanetest::MdirTree;
using holvanetest::NtfslsTree;

struct Library {
  Library() { EXPECT_EQ(ZYNKInit(nullptr, nullptr, nullptr, nullptr), 0u); }
  ~Library() { ZYNKDone(); }
};

TEST(ZynItems, UnmountedImagesListAsTheRealToolsListThem) {
  Library library;
  testrig::TempDir dir;
  testrig::FormatOptions options;
  options.files = {{"ROOT.TXT", "root"},
                   {"Docs/Long file name.txt", std::string(5000, 'l')},
                   {"Docs/Deep/x.bin", std::string(70000, 'x')},
                   {"Docs/Deep/Deeper/empty.dat", ""},
                   {"Empty/.keep", "k"}};
  const struct {
    Fs fs;
    const char* name;
  } images[] = {{Fs::kFat16, "fat.img"}, {Fs::kFat32, "fat32.img"}, {Fs::kNtfs, "ntfs.img"}};
  for (const auto& image : images) {
    const std::string path = dir.File(image.name);
    ASSERT_TRUE(testrig::FormatFile(path, image.fs == Fs::kFat32 ? 40 << 20 : 16 << 20, image.fs, options)) << image.name;
    auto block = OpenImageBlock(QString::fromStdString(path));
    ASSERT_TRUE(block) << image.name;
    QMap<QString, quint64> sizes;
    const QSet<QString> ours = DriverTree(block, &sizes);
    const QSet<QString> theirs = image.fs == Fs::kNtfs ? NtfslsTree(path) : MdirTree(path);
    EXPECT_EQ(theirs.size(), 9) << image.name;
    EXPECT_EQ(ours, theirs) << image.name << "\nours: " << QStringList(ours.values()).join(" ").toStdString()
                            << "\ntheirs: " << QStringList(theirs.values()).join(" ").toStdString();
    for (const auto& [name, data] : options.files)
      EXPECT_EQ(sizes.value("/" + QString::fromStdString(name)), data.size()) << image.name << " " << name;
    // An empty folder lists as empty, without an error.
    CZynDir empty(block, "/Docs/Deep/Deeper/");
    QList<CZynEntry> entries;
    ASSERT_TRUE(empty.Enumerate(&entries));
    EXPECT_EQ(entries.size(), 1);
    CZynEntry missing(block, "/Docs/none.txt");
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(missing.GetSize(), 0u);
    CZynEntry folder(block, "/Docs/");
    EXPECT_TRUE(folder.IsDir());
    EXPECT_EQ(folder.GetName(), "Docs");
  }
  EXPECT_EQ(OpenImageBlock(QString::fromStdString(dir.File("absent.img"))), nullptr);
}

// Places inside an image take new folders as partitions do; the real
// tools list them and find the volume sound.
TEST(ZynItems, NewFoldersInsideImagesAreWritten) {
  Library library;
  testrig::TempDir dir;
  testrig::FormatOptions options;
  options.files = {{"Docs/a.txt", "a"}};
  for (Fs fs : {Fs::kFat16, Fs::kNtfs}) {
    const std::string path = dir.File(fs == Fs::kNtfs ? "n.img" : "f.img");
    ASSERT_TRUE(testrig::FormatFile(path, 16 << 20, fs, options));
    {
      unsigned rc = 1;
      auto volume = OpenZynVolume(QString::fromStdString(path), QString(), &rc);
      ASSERT_TRUE(volume) << std::hex << rc;
      CZynDir docs(volume, "/Docs/");
      EXPECT_TRUE(docs.MakeDir("New folder")) << std::hex << docs.GetLastError();
      EXPECT_TRUE(docs.MakeDir("New folder"));  // already there: done
      EXPECT_TRUE(CZynEntry(volume, "/Docs/New folder").IsDir());
    }
    const QSet<QString> theirs = fs == Fs::kNtfs ? NtfslsTree(path) : MdirTree(path);
    EXPECT_TRUE(theirs.contains("/Docs/New folder/")) << QStringList(theirs.values()).join(" ").toStdString();
    const auto check = fs == Fs::kNtfs ? testrig::RunTool({"ntfsfix", "-n", path}) : testrig::RunTool({"fsck.fat", "-n", path});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// A disk image with a partition table opens through the engine (action
// 563) at its first partition, as mdir reads that partition.
TEST(ZynItems, DiskImagesOpenThroughTheEngineAtTheirFirstPartition) {
  holvanetest::App();
  testrig::TempDir dir;
  const std::string disk = dir.File("disk.img");
  testrig::MakeImage(disk, 48 * testrig::kMiB);
  testrig::Sfdisk(disk, "label: dos\nstart=2048, size=65536, type=6\n");
  ASSERT_TRUE(testrig::RunTool({"mkfs.fat", "-F", "16", "--offset", "2048", disk, "32768"}).ok());
  testrig::WriteFile(dir.File("note.txt"), "in the partition");
  ASSERT_TRUE(testrig::RunTool({"mcopy", "-i", disk + "@@1M", dir.File("note.txt"), "::/NOTE.TXT"}).ok());
  {
    unsigned rc = 1;
    auto volume = OpenZynVolume(QString::fromStdString(disk), QString(), &rc);
    ASSERT_TRUE(volume) << std::hex << rc;
    CZynEntry note(volume, "/NOTE.TXT");
    EXPECT_TRUE(note.IsFile());
    EXPECT_EQ(note.GetSize(), 16u);
    const auto mdir = testrig::RunTool({"mdir", "-b", "-i", disk + "@@1M", "::/"});
    EXPECT_NE(mdir.out.find("NOTE.TXT"), std::string::npos) << mdir.out;
  }
  // Given back: the engine's handle table holds no image any more.
  std::uint32_t release[3] = {1, 0, 1};
  EXPECT_NE(CallStubAct(564, release, sizeof release), 0u);
}

// A file on a network share opens as an archive where the share is
// mounted; a share mounted nowhere here opens nothing.
TEST(ZynItems, ArchivesOnNetworkSharesOpenThroughTheirMount) {
  Library library;
  testrig::TempDir dir;
  ::mkdir(dir.File("share").c_str(), 0700);
  testrig::FormatOptions options;
  options.files = {{"inside.txt", "i"}};
  ASSERT_TRUE(testrig::FormatFile(dir.File("share/disk.img"), 16 << 20, Fs::kFat16, options));
  testrig::WriteFile(dir.File("mountinfo"), "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n61 22 0:51 / " + dir.File("share") +
                                                " rw - cifs //srv/share rw\n");
  ::setenv("ZWIN32_MOUNTINFO", dir.File("mountinfo").c_str(), 1);
  std::shared_ptr<ZYNK::CRWBlock> volume;
  EXPECT_EQ(ProbeArchive("netn:///*srv/share/disk.img", QString(), &volume), 0u);
  ASSERT_TRUE(volume);
  EXPECT_TRUE(CZynEntry(volume, "/inside.txt").IsFile());
  unsigned rc = 0;
  EXPECT_TRUE(OpenZynVolume("\\\\SRV\\share\\disk.img", QString(), &rc)) << std::hex << rc;
  EXPECT_EQ(ProbeArchive("netn:///*other/share/disk.img", QString(), nullptr), holvaneerr::kVolumeCannotBeOpened);
  ::unsetenv("ZWIN32_MOUNTINFO");
}

// Every row below a root of the browser's tree, opened as a user opens them.
QSet<QString> TreeRows(QTreeWidgetItem* row, const QString& prefix) {
  QSet<QString> out;
  row->setExpanded(true);
  // Rows list their folders from the event loop, as the user sees them.
  holvanetest::Spin([row] { return !CBrowserItem::GetItem(row)->IsListing(); });
  for (int i = 0; i < row->childCount(); ++i) {
    QTreeWidgetItem* child = row->child(i);
    const bool folder = CFileBrowserTreeView::ItemOf(child).GetURL().query(QUrl::FullyDecoded).endsWith('/');
    const QString path = prefix + child->text(0) + (folder ? "/" : "");
    out << path;
    if (folder) out += TreeRows(child, path);
  }
  return out;
}

TEST(ZynItems, TheBrowserOpensImagesThroughTheDriver) {
  holvanetest::App();
  testrig::TempDir dir;
  testrig::FormatOptions options;
  options.files = {{"boot.ini", "b"}, {"Photos/2024/sea.jpg", std::string(3000, 's')}, {"Photos/list.txt", "l"}};
  for (Fs fs : {Fs::kFat16, Fs::kNtfs}) {
    const std::string path = dir.File(fs == Fs::kNtfs ? "n.img" : "f.img");
    ASSERT_TRUE(testrig::FormatFile(path, 16 << 20, fs, options));
    CFileBrowserTreeView tree;
    ROOT_URL_ENTRY root;
    root.url = "zqa://" + QString::fromStdString(path) + "?/";
    root.name = "image";
    root.type = CFSItem::kArchive;
    QTreeWidgetItem* top = tree.AddTopLevelItem(root, 0);
    int errors = 0;
    QObject::connect(&tree, &CFileBrowserTreeView::ReadChildrenError, [&](int c, const QString& t) {
      ++errors;
      ADD_FAILURE() << std::hex << c << " " << t.toStdString();
    });
    const QSet<QString> rows = TreeRows(top, "/");
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(rows, fs == Fs::kNtfs ? NtfslsTree(path) : MdirTree(path)) << QStringList(rows.values()).join(" ").toStdString();
    EXPECT_EQ(rows.size(), 5);
  }
  // An image the driver cannot read reports that its volume cannot be
  // opened.
  const std::string blank = dir.File("blank.img");
  testrig::WriteFile(blank, std::string(1 << 20, '\0'));
  CFileBrowserTreeView tree;
  ROOT_URL_ENTRY root;
  root.url = "zqa://" + QString::fromStdString(blank) + "?/";
  root.type = CFSItem::kArchive;
  QTreeWidgetItem* top = tree.AddTopLevelItem(root, 0);
  int code = 0;
  QObject::connect(&tree, &CFileBrowserTreeView::ReadChildrenError, [&](int c, const QString&) { code = c; });
  top->setExpanded(true);
  holvanetest::Spin([&] { return code != 0; });
  EXPECT_EQ(static_cast<unsigned>(code), holvaneerr::kVolumeCannotBeOpened);
  EXPECT_EQ(top->childCount(), 0);
}

TEST(ZynItems, NamesAndFoldersOfDriverPaths) {
  const struct {
    const char* path;
    const char* name;
    const char* folder;
  } cases[] = {
      {"C:file.txt", "file.txt", "C:/"},   {"C:/file.txt", "file.txt", "C:/"}, {"/file.txt", "file.txt", "/"},
      {"/a/b/c.txt", "c.txt", "/a/b"},     {"plain", "plain", "./"},           {"/a/", "", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZynPathName(c.path), c.name) << c.path;
    EXPECT_EQ(ZynDirPath(c.path), c.folder) << c.path;
  }
  // Record names: UTF-16 and 8-bit, absolute names cut, partition
  // addresses kept from their last "/".
  ZynFileRecord r{};
  const std::uint32_t wide = 2;
  std::memcpy(r.bytes + 48, &wide, 4);
  const char16_t name[] = u"/x/\u00e9t\u00e9.txt";
  std::memcpy(r.bytes + 60, name, sizeof name);
  EXPECT_EQ(ZynRecordName(r), QString::fromUtf16(u"\u00e9t\u00e9.txt"));
  ZynFileRecord a{};
  const std::uint32_t narrow = 1;
  std::memcpy(a.bytes + 48, &narrow, 4);
  std::strcpy(reinterpret_cast<char*>(a.bytes + 60), "zyn/disk1.part2.partlog0.primaryyes/x");
  EXPECT_EQ(ZynRecordName(a), "/x");
  // A record without its terminating zero is read no further than its field.
  ZynFileRecord full{};
  std::memcpy(full.bytes + 48, &wide, 4);
  std::memset(full.bytes + 60, 'a', 540);
  EXPECT_EQ(ZynRecordName(full).size(), 257);
}

}  // namespace
