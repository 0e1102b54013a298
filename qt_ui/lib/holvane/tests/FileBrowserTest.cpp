// The file browser control over a drive table of temporary folders and a
// fake item enumerator.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>
#include <cstring>

#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/tests/SpinLoop.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

namespace {

struct Drives {
  testrig::TempDir dir;
  Drives() {
    ::mkdir(dir.File("c").c_str(), 0700);
    ::mkdir(dir.File("c/archives").c_str(), 0700);
    ::mkdir(dir.File("d").c_str(), 0700);
    testrig::WriteFile(dir.File("c/archives/old.zqa"), "x");
    testrig::WriteFile(dir.File("c/archives/notes.txt"), "x");
    testrig::WriteFile(dir.File("disc.iso"), "x");
    testrig::WriteFile(dir.File("drives"), "C: fixed " + dir.File("c") + " /dev/sda1\nD: cdrom " + dir.File("disc.iso") +
                                               "\nE: fixed " + dir.File("d") + " /dev/sdb1\n");
    ::setenv("ZWIN32_DRIVES", dir.File("drives").c_str(), 1);
  }
  ~Drives() { ::unsetenv("ZWIN32_DRIVES"); }
};

class FakeEnum : public IFsItemEnum {
 public:
  void AddRef() override { ++refs; }
  bool Release() override { return --refs == 0; }
  bool QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return false;
  }
  void ResetPartitions() override { partition = 0; }
  bool NextPartition(IZYNKAddress** address, int* kind, QString* name) override {
    if (partition >= 1) return false;
    ++partition;
    *address = CreateZynkAddress("disk0.part1.partlog0.primaryyes");
    *kind = 7;
    *name = "Hidden NTFS";
    return true;
  }
  void ResetRecorders() override { recorder = 0; }
  bool NextRecorder(int* id, QString* name, QString* second) override {
    if (recorder >= 1) return false;
    ++recorder;
    *id = 3;
    *name = "DVD-RW";
    *second = "0:1:0";
    return true;
  }
  int refs = 1, partition = 0, recorder = 0;
};

TEST(FileBrowser, RootsFollowTheModeAndTheEnumerator) {
  holvanetest::App();
  Drives drives;
  FakeEnum items;  // outlives the browser, which holds a reference
  CFileBrowserCtl browser;
  // Open mode: the CD drive is offered; only one kind, so no navigation.
  ASSERT_TRUE(browser.Initialize(7, 0x1, false, CFileBrowserTreeView::kFilesAndFolders, {}, nullptr, false, 0, ""));
  EXPECT_EQ(browser.Roots(0).size(), 3);
  EXPECT_EQ(browser.PresentKinds(), 0x1u);
  EXPECT_FALSE(browser.findChild<QWidget*>("m_lpNavBar")->isVisibleTo(&browser));
  EXPECT_TRUE(browser.findChild<QWidget*>("m_lpLookInLabel")->isVisibleTo(&browser));
  // Save mode: no CD drive, but the enumerator's recorder.
  ASSERT_TRUE(browser.Initialize(7, 0x1F, true, CFileBrowserTreeView::kFilesAndFolders, {}, &items, true, 0, ""));
  EXPECT_EQ(browser.Roots(0).size(), 2);
  EXPECT_EQ(browser.Roots(1).size(), 1);
  EXPECT_EQ(browser.Roots(1)[0].url, "zyn://disk0.part1.partlog0.primaryyes/");
  EXPECT_EQ(browser.Roots(2).size(), 1);
  EXPECT_EQ(browser.Roots(2)[0].burnerId, 3);
  EXPECT_EQ(browser.CurrentKind(), 0);
  EXPECT_TRUE(browser.findChild<QWidget*>("m_lpNavBar")->isVisibleTo(&browser));
  EXPECT_TRUE(browser.findChild<QToolButton*>("m_lpZYNKBtn")->isVisibleTo(&browser));
  EXPECT_FALSE(browser.findChild<QToolButton*>("m_lpBackupVorlaneBtn")->isVisibleTo(&browser));
  // The driver's volumes are listed as roots; their contents are not
  // readable on this platform and say so.
  int error = 0;
  QObject::connect(&browser, &CFileBrowserCtl::BrowserError, [&](int code, const QString&) { error = code; });
  ASSERT_TRUE(browser.SelectRootKind(1, 0));
  holvanetest::Spin([&] { return error != 0; });
  EXPECT_EQ(error, 65683);
  EXPECT_EQ(items.refs, 2);
  // A refresh asks only the kinds that had roots.
  browser.Initialize(7, 0x1, false, CFileBrowserTreeView::kFilesAndFolders, {}, &items, false, 0, "");
  browser.OnRefresh();
  EXPECT_EQ(browser.PresentKinds(), 0x1u);
}

TEST(FileBrowser, SelectionsTypedNamesAndFilters) {
  holvanetest::App();
  Drives drives;
  CFileBrowserCtl browser;
  const QList<CFilterDesc> filters{CFilterDesc("Archives (*.zqa)", "*.zqa"), CFilterDesc("All files", "*.*, *")};
  ASSERT_TRUE(browser.Initialize(7, 0x1, true, CFileBrowserTreeView::kFilesAndFolders, filters, nullptr, false, 0, ""));
  const QString archives = holvanetest::Q(drives.dir.File("c/archives"));
  browser.BrowseToPath(archives + "/");
  CFileBrowserTreeView* tree = browser.TreeView();
  ASSERT_NE(tree->currentItem(), nullptr);
  EXPECT_EQ(CFileBrowserTreeView::ItemOf(tree->currentItem()).GetPath(), archives + "/");
  // The filter shows archives only.
  QStringList names;
  for (int i = 0; i < tree->currentItem()->childCount(); ++i) names << tree->currentItem()->child(i)->text(0);
  EXPECT_EQ(names, QStringList({"old.zqa"}));
  auto* name = browser.findChild<QLineEdit*>("m_lpFileNameEdit");
  name->setText("backup");
  CFSItem chosen;
  ASSERT_TRUE(browser.GetSelectedItem(&chosen, true));
  EXPECT_EQ(chosen.GetPath(), archives + "/backup.zqa");
  ASSERT_TRUE(browser.GetSelectedItem(&chosen, false));
  EXPECT_EQ(chosen.GetPath(), archives + "/backup");
  auto* types = browser.findChild<QComboBox*>("m_lpFileTypes");
  types->setCurrentIndex(1);
  emit types->textActivated("All files");
  EXPECT_EQ(browser.GetFileNameText(true), "backup");
  // Folder mode: the folder itself; accepting folders, ".zqa" is a mask.
  ASSERT_TRUE(browser.Initialize(CFileBrowserCtl::eCanAcceptFolder | 7, 0x1, true, CFileBrowserTreeView::kFoldersOnly,
                                 {}, nullptr, false, 0, ""));
  browser.BrowseToPath(archives + "/");
  name->setText(".zqa");
  ASSERT_TRUE(browser.GetSelectedItem(&chosen, false));
  EXPECT_EQ(chosen.GetRawPath(), archives + "/*.zqa");
  // A typed name that is not allowed in a file name is refused by the edit.
  QString bad = "a*b";
  int pos = 0;
  EXPECT_NE(name->validator()->validate(bad, pos), QValidator::Acceptable);
}

}  // namespace
