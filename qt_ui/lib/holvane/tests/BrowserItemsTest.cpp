// The browser's tree rows over local folders and image files: what a
// listing shows, new folders, deleting, renaming, archives opened from a
// file row and navigation.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/BrowserItems.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/tests/BrowserRows.h"
#include "qt_ui/lib/holvane/tests/SpinLoop.h"

namespace {

using holvanetest::Q;
using holvanetest::Child;
using holvanetest::Open;
using holvanetest::Names;

void Touch(const QString& path, const QByteArray& data = "x") {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

// Opens a row and waits for its listing, as the user sees it.
CBrowserItem* LocalRoot(CFileBrowserTreeView* tree, const QString& folder) {
  ROOT_URL_ENTRY root;
  root.url = "file://" + folder + "/";
  root.name = "root";
  root.type = CFSItem::kLocal;
  return CBrowserItem::GetItem(tree->AddTopLevelItem(root, 0));
}

TEST(BrowserItems, ListingsFollowTheFiltersAndModes) {
  holvanetest::App();
  testrig::TempDir dir;
  const QString top = Q(dir.path());
  Touch(top + "/b.txt");
  Touch(top + "/A.zqa");
  Touch(top + "/.hidden");
  Touch(top + "/Sub/deep.txt");
  QDir().mkpath(top + "/.cache");
  QDir().mkpath(top + "/Empty");
  CFileBrowserTreeView tree;
  CBrowserItem* root = LocalRoot(&tree, top);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->type(), 65538);
  EXPECT_TRUE(root->TestHigh(CBrowserItem::eRootItem | CBrowserItem::eDirectory));
  // Folders first, then by name without case; hidden names and ".." never.
  Open(root);
  EXPECT_EQ(Names(root), QStringList({"Empty", "Sub", "A.zqa", "b.txt"}));
  EXPECT_EQ(tree.columnCount(), 3);
  EXPECT_EQ(Child(root, "b.txt")->text(1), GetFormattedSize(1));
  // A folder that lists nothing is closed and loses its expander.
  CBrowserItem* empty = Open(Child(root, "Empty"));
  EXPECT_FALSE(empty->isExpanded());
  EXPECT_EQ(empty->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
  // Hidden names shown, the name filter on files only.
  tree.SetDisplayFilter(CFileBrowserTreeView::eDirs | CFileBrowserTreeView::eRemoveDotDirs |
                        CFileBrowserTreeView::eShowHiddenNames);
  tree.SetNameFilter("*.zqa");
  tree.clear();
  root = LocalRoot(&tree, top);
  Open(root);
  EXPECT_EQ(Names(root), QStringList({".cache", "Empty", "Sub", "A.zqa"}));
  // Folders mode: folders only (hidden ones too stay away), whatever the
  // filter had, "Name" and "Date".
  tree.SetBrowserMode(CFileBrowserTreeView::kFoldersOnly);
  EXPECT_EQ(tree.DisplayFilter() & 3u, 3u);
  EXPECT_EQ(tree.columnCount(), 2);
  EXPECT_EQ(tree.headerItem()->text(1), "Date");
  tree.clear();
  root = LocalRoot(&tree, top);
  Open(root);
  EXPECT_EQ(Names(root), QStringList({"Empty", "Sub"}));
  // Recorders in the short view: the name alone; setting it again changes
  // nothing.
  tree.SetBrowserMode(CFileBrowserTreeView::kDiscTypes);
  EXPECT_EQ(tree.headerItem()->text(1), "Disc types");
  tree.SetShortView(true);
  tree.SetShortView(true);
  EXPECT_EQ(tree.columnCount(), 1);
  EXPECT_FALSE(tree.rootIsDecorated());
  // A recorder row has no URL and never lists.
  ROOT_URL_ENTRY recorder;
  recorder.url = "/cdb3/";
  recorder.name = "Writer";
  recorder.type = CFSItem::kRecorder;
  recorder.burnerId = 3;
  CBrowserItem* burner = CBrowserItem::GetItem(tree.AddTopLevelItem(recorder, 1));
  ASSERT_NE(burner, nullptr);
  EXPECT_TRUE(burner->GetURL().isEmpty());
  burner->ReadChildren();
  EXPECT_EQ(burner->childCount(), 0);
  EXPECT_EQ(burner->GetFSItem().GetItemType(), CFSItem::kRecorder);
  // The recorder's item names it by number and name.
  EXPECT_EQ(burner->GetFSItem().GetBurnerID(), 3u);
  EXPECT_EQ(burner->GetFSItem().GetBurnerName(), "Writer");
  EXPECT_EQ(burner->GetFSItem().GetRawPath(), "/cdb3/Writer");
  // A row of the hidden backup partition hands out items of that kind,
  // read through the driver as a partition's are.
  ROOT_URL_ENTRY vorlane;
  vorlane.url = "zyn://disk0.part5.partlog0.primaryyes/";
  vorlane.name = "Backups";
  vorlane.type = CFSItem::kVorlane;
  vorlane.kindNumber = 14;
  CBrowserItem* hidden = CBrowserItem::GetItem(tree.AddTopLevelItem(vorlane, 2));
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->GetFSItem().GetItemType(), CFSItem::kVorlane);
  EXPECT_TRUE(hidden->GetFSItem().IsZYNK());
  // A type outside the kinds makes no row.
  ROOT_URL_ENTRY odd = recorder;
  odd.type = 9;
  const int rows = tree.topLevelItemCount();
  EXPECT_EQ(tree.AddTopLevelItem(odd, 2), nullptr);
  EXPECT_EQ(tree.topLevelItemCount(), rows);
}

TEST(BrowserItems, NewFoldersDeletesAndRenames) {
  holvanetest::App();
  testrig::TempDir dir;
  const QString top = Q(dir.path());
  Touch(top + "/Work/New Folder 1/a");
  QDir().mkpath(top + "/Work/New Folder 2");
  Touch(top + "/Work/Inner/Deep/x.txt");
  Touch(top + "/Work/100% done.txt");
  CFileBrowserTreeView tree;
  CBrowserItem* root = LocalRoot(&tree, top);
  Open(root);
  CBrowserItem* work = Open(Child(root, "Work"));
  ASSERT_NE(work, nullptr);
  // The first free number, the new row selected and in rename mode.
  tree.setCurrentItem(work);
  tree.CreateNewDir();
  EXPECT_TRUE(QFileInfo(top + "/Work/New Folder 3").isDir());
  ASSERT_NE(tree.currentItem(), nullptr);
  EXPECT_EQ(tree.currentItem()->text(0), "New Folder 3");
  QLineEdit* naming = tree.viewport()->findChild<QLineEdit*>("qt_renamebox");
  ASSERT_NE(naming, nullptr);
  // Esc leaves the name as made.
  QTest::keyClick(naming, Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(QFileInfo(top + "/Work/New Folder 3").isDir());
  // A folder without such names gets number 1.
  CBrowserItem* inner = Open(Child(work, "Inner"));
  tree.setCurrentItem(inner);
  tree.CreateNewDir();
  EXPECT_TRUE(QFileInfo(top + "/Work/Inner/New Folder 1").isDir());

  // Delete asks first: "&No" keeps the file, "&Delete" removes it; the
  // name with "%" stands as it is.
  work = Child(root, "Work");
  CBrowserItem* file = Child(work, "100% done.txt");
  ASSERT_NE(file, nullptr);
  tree.setCurrentItem(file);
  QString asked;
  holvanetest::OnNextModal<VandrelMessageBox>([&](VandrelMessageBox* box) {
    asked = box->findChild<QLabel*>("m_lpContentsTitle")->text() + box->findChild<QLabel*>("m_lpContentsText")->text();
    box->Button(1)->click();
  });
  tree.Delete();
  EXPECT_TRUE(asked.contains("delete file \"100% done.txt\"")) << asked.toStdString();
  EXPECT_TRUE(QFileInfo::exists(top + "/Work/100% done.txt"));
  holvanetest::OnNextModal<VandrelMessageBox>([](VandrelMessageBox* box) { box->Button(0)->click(); });
  const int before = work->childCount();
  QTreeWidgetItem* previous = work->child(work->indexOfChild(file) - 1);
  tree.Delete();
  EXPECT_FALSE(QFileInfo::exists(top + "/Work/100% done.txt"));
  EXPECT_EQ(work->childCount(), before - 1);
  // The last child gone, the one before it is selected.
  EXPECT_EQ(tree.currentItem(), previous);

  // A rename reaches the disk; every row below builds its URL from the new
  // name, not only the next level.
  inner = Child(work, "Inner");
  CBrowserItem* deep = Open(Child(inner, "Deep"));
  ASSERT_NE(Child(deep, "x.txt"), nullptr);
  ASSERT_TRUE(inner->RenameTo("Outer"));
  EXPECT_TRUE(QFileInfo(top + "/Work/Outer/Deep/x.txt").exists());
  EXPECT_EQ(inner->text(0), "Outer");
  EXPECT_EQ(Child(deep, "x.txt")->GetFSItem().GetPath(), top + "/Work/Outer/Deep/x.txt");
  // Names a file cannot carry, and names already there, change nothing.
  EXPECT_FALSE(inner->RenameTo("a/b"));
  int code = 0;
  QObject::connect(&tree, &CFileBrowserTreeView::ReadChildrenError, [&](int c, const QString&) { code = c; });
  EXPECT_FALSE(inner->RenameTo("New Folder 1"));
  EXPECT_NE(code, 0);
  EXPECT_EQ(inner->text(0), "Outer");
  EXPECT_TRUE(QFileInfo(top + "/Work/New Folder 1/a").exists());
  // Renaming in place: the editor takes file names only, Return commits.
  tree.show();
  tree.setCurrentItem(inner);
  tree.Rename();
  auto* editor = tree.viewport()->findChild<QLineEdit*>("qt_renamebox");
  ASSERT_NE(editor, nullptr);
  QString bad = "x:y";
  int at = 0;
  EXPECT_NE(editor->validator()->validate(bad, at), QValidator::Acceptable);
  editor->setText("Typed");
  QTest::keyClick(editor, Qt::Key_Return);
  // The editor hands its text over from the event loop.
  holvanetest::Spin([&] { return inner->text(0) == "Typed"; }, 3000);
  EXPECT_TRUE(QFileInfo(top + "/Work/Typed/Deep/x.txt").exists());
  EXPECT_EQ(inner->text(0), "Typed");
}

TEST(BrowserItems, ImagesOpenAsArchivesAndStayUnchanged) {
  holvanetest::App();
  testrig::TempDir dir;
  testrig::FormatOptions options;
  options.files = {{"Photos/sea.jpg", std::string(3000, 's')}, {"boot.ini", "b"}};
  const std::string image = dir.File("pics/disk.img");
  QDir().mkpath(Q(dir.File("pics")));
  ASSERT_TRUE(testrig::FormatFile(image, 16 << 20, testrig::Fs::kFat16, options));
  CFileBrowserTreeView tree;
  CBrowserItem* root = LocalRoot(&tree, Q(dir.File("pics")));
  Open(root);
  CBrowserItem* file = Child(root, "disk.img");
  ASSERT_NE(file, nullptr);
  // With archives closed to the user a double click does nothing.
  emit tree.itemDoubleClicked(file, 0);
  EXPECT_EQ(file->childCount(), 0);
  tree.SetEnterArchives(true);
  emit tree.itemDoubleClicked(file, 0);
  ASSERT_EQ(file->childCount(), 1);
  CBrowserItem* inside = Open(file->child(0));
  EXPECT_EQ(inside->GetURL(), "zqa://" + Q(image) + "?/");
  EXPECT_EQ(Names(inside), QStringList({"Photos", "boot.ini"}));
  CBrowserItem* photos = Open(Child(inside, "Photos"));
  CBrowserItem* sea = Child(photos, "sea.jpg");
  ASSERT_NE(sea, nullptr);
  EXPECT_EQ(sea->GetURL(), "zqa://" + Q(image) + "?/Photos/sea.jpg");
  EXPECT_EQ(sea->GetFSItem().GetItemType(), CFSItem::kArchive);
  // Nothing inside can be deleted, renamed or added to.
  EXPECT_FALSE(sea->RemoveFromParent());
  EXPECT_FALSE(sea->RenameTo("x"));
  EXPECT_FALSE(photos->CreateNewDir());
  // A file that is no file system leaves its row as it was.
  Touch(Q(dir.File("pics/notes.txt")), QByteArray(4096, 'n'));
  EXPECT_EQ(ProbeArchive("file://" + Q(dir.File("pics/notes.txt"))), 0x1000106u);
  EXPECT_EQ(ProbeArchive("zqa://" + Q(image) + "?/"), 0x1000106u);
}

TEST(BrowserItems, BrowseToOpensTheRowsAlongThePlace) {
  holvanetest::App();
  testrig::TempDir dir;
  const QString top = Q(dir.path());
  Touch(top + "/a/b/c/file.txt");
  CFileBrowserTreeView tree;
  LocalRoot(&tree, top);
  ASSERT_TRUE(tree.BrowseTo(CFSItem("file://" + top + "/a/b/c/")));
  ASSERT_NE(tree.currentItem(), nullptr);
  EXPECT_EQ(tree.currentItem()->text(0), "c");
  EXPECT_EQ(Names(tree.currentItem()), QStringList({"file.txt"}));
  // A last folder that is gone: its parent is selected.
  tree.clear();
  LocalRoot(&tree, top);
  ASSERT_TRUE(tree.BrowseTo(CFSItem("file://" + top + "/a/b/gone/")));
  EXPECT_EQ(tree.currentItem()->text(0), "b");
  // A place under no root is not reached.
  EXPECT_FALSE(tree.BrowseTo(CFSItem(QString("file:///nowhere/else/"))));
}

}  // namespace
