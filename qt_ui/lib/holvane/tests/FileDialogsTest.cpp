// File and folder dialogs over the file browser control, driven by scripted
// input on a drive table of temporary folders: the chosen paths, the replace
// and missing-file questions, folders opened instead of chosen, the
// recorder place, and the remembered folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

using holvanetest::OnNextModal;
using holvanetest::Q;

// Drive C: is a scratch folder with two folders and an archive.
struct Folders {
  testrig::TempDir dir;
  std::unique_ptr<holvanetest::DriveTable> drives;
  Folders() {
    holvanetest::App();
    for (const char* f : {"c", "c/images", "c/other", "c/other/deeper"}) ::mkdir(dir.File(f).c_str(), 0700);
    testrig::WriteFile(dir.File("c/images/disk.zqa"), "x");
    drives = std::make_unique<holvanetest::DriveTable>("C: fixed " + dir.File("c") + " /dev/sda1\n");
  }
  QString Path(const char* name) const { return Q(dir.File(std::string("c/") + name)); }
};

QLineEdit* NameEdit(QDialog* dlg) { return dlg->findChild<QLineEdit*>("m_lpFileNameEdit"); }
QLineEdit* AddressEdit(QDialog* dlg) { return dlg->findChild<QLineEdit*>("m_lpAddressEdit"); }

// The path of the browser's current place.
QString Current(CFileBrowserCtl* browser) {
  return CFileBrowserTreeView::ItemOf(browser->TreeView()->currentItem()).GetPath();
}

FileDlgParams SaveParams(const QString& name) {
  FileDlgParams p;
  p.rootMask = 1;
  p.dialogFlags = kFileDlgSave;
  p.filters = QStringList{"Images (*.zqa)", "All files (*)"};
  p.fileName = name;
  return p;
}

TEST(FileDialogs, SaveOverAnExistingFileAsksAndOnlyReplaceEnds) {
  Folders f;
  FileDlgParams p = SaveParams(f.Path("images/disk.zqa"));
  bool stayedOpen = false;
  OnNextModal<FileOpenSaveDlg>([&](FileOpenSaveDlg* dlg) {
    EXPECT_EQ(dlg->OKButton()->text(), "&Save");
    EXPECT_EQ(NameEdit(dlg)->text(), "disk.zqa");
    OnNextModal<VandrelMessageBox>([](VandrelMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
    dlg->OKButton()->click();
    stayedOpen = dlg->isVisible();
    OnNextModal<VandrelMessageBox>([](VandrelMessageBox* box) {
      EXPECT_EQ(box->Button(0)->text(), "&Replace");
      box->Button(0)->click();
    });
    dlg->OKButton()->click();
  });
  EXPECT_EQ(GetFileName(nullptr, &p), 1);
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(p.result, f.Path("images/disk.zqa"));

  // Without the question the existing file is taken at once; a new name
  // without extension gets the filter's.
  p = SaveParams(f.Path("images/disk.zqa"));
  p.dialogFlags |= kFileDlgNoReplaceQuestion;
  OnNextModal<FileOpenSaveDlg>([](FileOpenSaveDlg* dlg) { dlg->OKButton()->click(); });
  EXPECT_EQ(GetFileName(nullptr, &p), 1);
  EXPECT_EQ(p.result, f.Path("images/disk.zqa"));
  p = SaveParams(f.Path("images/new"));
  OnNextModal<FileOpenSaveDlg>([](FileOpenSaveDlg* dlg) { dlg->OKButton()->click(); });
  EXPECT_EQ(GetFileName(nullptr, &p), 1);
  EXPECT_EQ(p.result, f.Path("images/new.zqa"));
}

TEST(FileDialogs, OpenWantsAnExistingFileAndFoldersAreOpenedNotChosen) {
  Folders f;
  FileDlgParams p;
  p.rootMask = 1;
  p.dialogFlags = kFileDlgMustExist;
  p.controlFlags = CFileBrowserCtl::eShowFileNameBar;
  p.fileName = f.Path("images/missing.zqa");
  OnNextModal<FileOpenSaveDlg>([&](FileOpenSaveDlg* dlg) {
    EXPECT_EQ(dlg->OKButton()->text(), "&Open");
    OnNextModal<VandrelMessageBox>([](VandrelMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
    dlg->OKButton()->click();
    EXPECT_TRUE(dlg->isVisible());
    // A typed folder is opened, not chosen.
    QLineEdit* name = NameEdit(dlg);
    name->selectAll();
    QTest::keyClicks(name, f.Path("other"));
    dlg->OKButton()->click();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(Current(dlg->Browser()), f.Path("other") + "/");
    // Clearing the name disables OK.
    name->clear();
    EXPECT_FALSE(dlg->OKButton()->isEnabled());
    // A typed file path opens its folder and is chosen.
    QTest::keyClicks(name, f.Path("images/disk.zqa"));
    dlg->OKButton()->click();
  });
  EXPECT_EQ(GetFileName(nullptr, &p), 1);
  EXPECT_EQ(p.result, f.Path("images/disk.zqa"));

  // Without must-exist a missing file is taken.
  p.dialogFlags = 0;
  p.fileName = f.Path("images/missing.zqa");
  OnNextModal<FileOpenSaveDlg>([](FileOpenSaveDlg* dlg) { dlg->OKButton()->click(); });
  EXPECT_EQ(GetFileName(nullptr, &p), 1);
  EXPECT_EQ(p.result, f.Path("images/missing.zqa"));
  // Cancel gives 0 and leaves the result alone.
  OnNextModal<FileOpenSaveDlg>([](FileOpenSaveDlg* dlg) { QTest::keyClick(dlg, Qt::Key_Escape); });
  EXPECT_EQ(GetFileName(nullptr, &p), 0);
  EXPECT_EQ(p.result, f.Path("images/missing.zqa"));

  // A folder is an answer when the caller accepts folders.
  p.controlFlags = CFileBrowserCtl::eShowFileNameBar | kCanAcceptFolder;
  p.fileName = f.Path("other/");
  OnNextModal<FileOpenSaveDlg>([](FileOpenSaveDlg* dlg) { dlg->OKButton()->click(); });
  EXPECT_EQ(GetFileName(nullptr, &p), 1);
  EXPECT_EQ(p.result, f.Path("other") + "/");
}

TEST(FileDialogs, RecordsThatAreNotOursOrHaveNoPlaceShowNothing) {
  Folders f;
  FileDlgParams p = SaveParams("x");
  p.size = 12;
  EXPECT_EQ(GetFileName(nullptr, &p), 0);
  EXPECT_EQ(GetFileName(nullptr, nullptr), 0);
  p = SaveParams("x");
  p.rootMask = 0;
  EXPECT_EQ(GetFileName(nullptr, &p), 0);
  // Only the driver's partitions, with no enumerator to list them.
  p.rootMask = 0x2;
  EXPECT_EQ(GetFileName(nullptr, &p), 0);
  FolderDlgParams d;
  d.size = 0;
  EXPECT_EQ(SelectFolder(nullptr, &d), 0);
  EXPECT_TRUE(IsUNCPath("\\\\server\\share"));
  EXPECT_TRUE(IsUNCPath("/*server/share"));
  EXPECT_FALSE(IsUNCPath("C:/data"));
}

TEST(FileDialogs, ChosenFoldersAreRememberedUnderTheCallersKey) {
  Folders f;
  testrig::WriteFile(f.dir.File("Settings.xml"), "<SETTINGS/>");
  CVandrelApp* app = holvanetest::App();
  app->GetSettingsDocument().AddSearchFolder(Q(f.dir.path() + "/"), true);
  app->LoadSettings("Settings.xml", false);
  ASSERT_TRUE(app->GetRootSettings().IsValid());
  app->GetAppSettings().GetFirstBlockForPath("OpenSaveFileDlgs/Image").PutText("OpenSaveFilePath", f.Path("images") + "/");

  // The remembered folder replaces the folder of the caller's name.
  FileDlgParams p = SaveParams("C:/old/disk.zqa");
  p.settingsKey = "Image";
  p.controlFlags = CFileBrowserCtl::eShowFileNameBar;
  p.dialogFlags |= kFileDlgNoReplaceQuestion;
  QString startFolder;
  OnNextModal<FileOpenSaveDlg>([&](FileOpenSaveDlg* dlg) {
    startFolder = Current(dlg->Browser());
    QLineEdit* name = NameEdit(dlg);
    name->selectAll();
    QTest::keyClicks(name, f.Path("other/b.zqa"));
    dlg->OKButton()->click();
  });
  EXPECT_EQ(GetFileName(nullptr, &p), 1);
  EXPECT_EQ(p.fileName, f.Path("images/disk.zqa"));
  EXPECT_EQ(startFolder, f.Path("images/disk.zqa"));
  EXPECT_EQ(p.result, f.Path("other/b.zqa"));
  EXPECT_EQ(app->GetAppSettings().GetFirstBlockForPath("OpenSaveFileDlgs/Image").GetText("OpenSaveFilePath", ""),
            f.Path("other") + "/");

  // Folders: a typed address is opened first, then OK takes it.
  FolderDlgParams d;
  d.rootMask = 1;
  d.initialFolder = f.Path("other");
  d.settingsKey = "Backup";
  d.labelCaption = "Where to";
  OnNextModal<BrowseForFolderDlg>([&](BrowseForFolderDlg* dlg) {
    EXPECT_EQ(Current(dlg->Browser()), f.Path("other") + "/");
    EXPECT_TRUE(dlg->findChild<QWidget*>("m_lpTaskLabel")->isVisible());
    QLineEdit* address = AddressEdit(dlg);
    address->selectAll();
    QTest::keyClicks(address, f.Path("other/deeper"));
    dlg->OKButton()->click();
    EXPECT_TRUE(dlg->isVisible());
    dlg->OKButton()->click();
  });
  EXPECT_EQ(SelectFolder(nullptr, &d), 1);
  EXPECT_EQ(d.result, f.Path("other/deeper") + "/");
  EXPECT_EQ(app->GetAppSettings().GetFirstBlockForPath("OpenSaveDirDlgs/Backup").GetText("OpenSaveDirPath", ""),
            d.result);
  // The next dialog of that key starts there.
  d.initialFolder = f.Path("images");
  OnNextModal<BrowseForFolderDlg>([&](BrowseForFolderDlg* dlg) {
    startFolder = Current(dlg->Browser());
    QTest::keyClick(dlg, Qt::Key_Escape);
  });
  EXPECT_EQ(SelectFolder(nullptr, &d), 0);
  EXPECT_EQ(startFolder, f.Path("other/deeper") + "/");
}

}  // namespace
