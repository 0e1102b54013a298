// The defragmentation report: titles and buttons by the report's flags, the
// XML document the stylesheets read, the fragmented files sorted by what
// they hold, and saving where the user chose.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <cstring>
#include <memory>
#include <vector>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/Delimiter.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/DefragReportDlg.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/support/HtmlTemplates.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// The templates are built beside the translations.
struct Templates {
  // The order matters: the application exists before the folder is read, and previous is read
  // before the constructor body changes the folder.
  CVandrelApp* app = holvanetest::App();
  QString previous = GetAppSubDirectory(4);
  testrig::TempDir dir;
  // cleanPath drops a trailing slash, so one is added back.
  Templates() { SetAppFolderForTest(QDir::cleanPath(HOLVANE_LANG_DIR "/../..") + "/"); }
  ~Templates() {
    // Cached templates came from the test's folder; they are dropped so that later tests do not
    // get them.
    ClearHTMLTemplateCache();
    SetAppFolderForTest(previous);
  }
  QString Path(const char* name) const { return holvanetest::Q(dir.File(name)); }
};

// A report with its fragment list in memory the test owns.
struct Report {
  // Zeroed, so fragmentList starts as null: an empty list, and the end mark that Fragment looks
  // for.
  FsReport r{};
  // The report links to these blocks by plain pointers. Each block is allocated separately, so it
  // stays in place when the vector grows.
  std::vector<std::unique_ptr<char[]>> rows;
  Report(std::uint32_t flag1, std::uint32_t flag2) {
    // Sizes are in bytes: 1000 MiB with 600 used leaves 400 free, of which the largest piece is
    // 100. The percentage checked later follows from these.
    r.volumeSize = 1000ull << 20;
    r.usedSpace = 600ull << 20;
    r.largestFree = 100ull << 20;
    r.clusterSize = 4096;
    const std::u16string label = u"\u0414\u0438\u0441\u043a";  // not Latin-1
    // One more unit than the label's length is copied, to bring the terminator along.
    std::memcpy(r.label, label.c_str(), (label.size() + 1) * 2);
    r.drive = 'E';
    r.files = 1200;
    r.fragmentedFiles = 2;
    r.duration = 3725;
    r.flag1 = flag1;
    r.flag2 = flag2;
  }
  void Fragment(std::uint32_t fragments, std::uint64_t size, const char* name) {
    // The record has a variable length: the name starts at its member and runs on to the end of
    // the block, so the size is counted from that member's offset plus the name and its
    // terminator.
    const size_t length = offsetof(FsReportFragment, name) + std::strlen(name) + 1;
    // The parentheses zero the block, which leaves next null; the walk below depends on that to
    // stop.
    rows.emplace_back(new char[length]());
    auto* f = reinterpret_cast<FsReportFragment*>(rows.back().get());
    f->fragments = fragments;
    f->size = size;
    f->hasName = 1;
    std::memcpy(f->name, name, std::strlen(name) + 1);
    // Appended at the end of the list.
    const FsReportFragment** link = &r.fragmentList;
    while (*link) link = const_cast<const FsReportFragment**>(&(*link)->next);
    *link = f;
  }
};

QString Text(const QDomDocument& doc, const char* path) {
  QDomNode n = doc.documentElement();
  for (const QString& part : QString(path).split('/')) n = n.firstChildElement(part);
  return n.isNull() ? QStringLiteral("<none>") : n.toElement().text();
}

TEST(DefragReport, FlagsChooseTitlesButtonsAndDuration) {
  Templates t;
  // flag1 picks the results caption and flag2 offers the Defragment button, but only while flag1
  // is 0: the last case sets both and expects no button and "Close".
  const struct {
    std::uint32_t flag1, flag2;
    const char* caption;
    bool defragment;
    const char* cancel;
  } cases[] = {{0, 0, "Fragmentation analysis report", false, "&Close"},
               {0, 1, "Fragmentation analysis report", true, "&Cancel"},
               {1, 1, "Defragmentation results report", false, "&Close"}};
  for (const auto& c : cases) {
    Report report(c.flag1, c.flag2);
    DefragReportDlg d;
    d.SetReport(&report.r);
    EXPECT_EQ(d.findChild<CTaskDlgLabel*>("m_lpCaption")->Caption(), c.caption);
    // isHidden and not isVisible: the dialog is never shown here, so isVisible would be false for
    // every child.
    EXPECT_EQ(!d.findChild<QPushButton*>("m_lpDefragment")->isHidden(), c.defragment) << c.flag1 << c.flag2;
    EXPECT_EQ(d.findChild<QPushButton*>("m_lpCancel")->text(), c.cancel);
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. Without flag1 the element is left out
    // altogether.
    EXPECT_EQ(Text(d.Document(), "GeneralInfo/Duration"), c.flag1 ? "01:02:05" : "<none>");
    EXPECT_EQ(Text(d.Document(), "GeneralInfo/IsAnalysis"), c.flag1 ? "true" : "false");
    // No fragment list: no list and no delimiter.
    EXPECT_TRUE(d.findChild<CHDelimeter*>("m_lpViewFileFrags")->isHidden());
  }
  Report report(0, 1);
  // The handler is set before the call because the dialog is modal: ShowDefragReportDlg returns
  // only after the click has closed it. Defragment gives true and Cancel gives false.
  holvanetest::OnNextModal<DefragReportDlg>([](DefragReportDlg* d) {
    d->findChild<QPushButton*>("m_lpDefragment")->click();
  });
  EXPECT_TRUE(ShowDefragReportDlg(nullptr, "Analysis of E:", &report.r));
  holvanetest::OnNextModal<DefragReportDlg>([](DefragReportDlg* d) {
    EXPECT_EQ(d->windowTitle(), "Analysis of E:");
    d->findChild<QPushButton*>("m_lpCancel")->click();
  });
  EXPECT_FALSE(ShowDefragReportDlg(nullptr, "Analysis of E:", &report.r));
}

TEST(DefragReport, TheDocumentAndTheRenderedView) {
  Templates t;
  Report report(1, 1);
  DefragReportDlg d;
  d.SetReport(&report.r);
  const QDomDocument& doc = d.Document();
  EXPECT_EQ(Text(doc, "VolumeInfo/FreeSpaceInBytes"), QString::number(400ull << 20));
  // The share of free space outside the largest piece: (400 - 100) / 400 is 75 percent.
  EXPECT_EQ(Text(doc, "VolumeInfo/FreeSpaceFragmentation"), "75");
  EXPECT_EQ(Text(doc, "VolumeInfo/Drive"), "(E:)");
  EXPECT_EQ(Text(doc, "VolumeInfo/Label"), QString::fromUtf16(u"\u0414\u0438\u0441\u043a"));
  EXPECT_EQ(Text(doc, "VolumeInfo/FreeSpace"), GetFormattedSize(400ull << 20, true));
  EXPECT_EQ(Text(doc, "FilesInfo/FilesTotal"), "1200");
  const QString shown = d.findChild<QTextBrowser*>("m_lpProperties")->toPlainText();
  EXPECT_TRUE(shown.contains("Fragmented files")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QString::fromUtf16(u"\u0414\u0438\u0441\u043a")));

  // With no free space the percentage would divide by zero, so the element must be missing rather
  // than hold a number.
  report.r.usedSpace = report.r.volumeSize;
  DefragReportDlg full;
  full.SetReport(&report.r);
  EXPECT_EQ(Text(full.Document(), "VolumeInfo/FreeSpaceFragmentation"), "<none>");
}

TEST(DefragReport, FragmentedFilesSortByTheirSizeInBytes) {
  Templates t;
  Report report(0, 1);
  // The sizes are chosen so that sorting the displayed text would go wrong: as text, "1.5 MB" and
  // "5 GB" come before "900 KB".
  report.Fragment(3, 1536ull << 10, "big.iso");   // 1.5 MB
  report.Fragment(12, 900ull << 10, "small.doc");  // 900 KB
  report.Fragment(7, 5ull << 30, "huge.vhd");
  DefragReportDlg d;
  d.SetReport(&report.r);
  auto* list = d.findChild<CCheckListControl*>("m_lpFileFragments");
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_FALSE(d.findChild<CHDelimeter*>("m_lpViewFileFrags")->isHidden());
  // Column 1 is the size, column 0 the number of fragments and column 2 the name.
  list->sortItems(1, Qt::AscendingOrder);
  EXPECT_EQ(list->topLevelItem(0)->text(2), "small.doc");
  EXPECT_EQ(list->topLevelItem(1)->text(2), "big.iso");
  EXPECT_EQ(list->topLevelItem(2)->text(2), "huge.vhd");
  // Counts must sort as numbers too; as text, "12" would come before "3" and "7".
  list->sortItems(0, Qt::AscendingOrder);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "3");
  EXPECT_EQ(list->topLevelItem(2)->text(0), "12");
}

TEST(DefragReport, SavedUnderTheChosenNameAsUtf8) {
  Templates t;
  Report report(1, 1);
  DefragReportDlg d;
  d.SetReport(&report.r);
  // The extension is matched without regard to case. The next line shows that ".html" need not
  // come last in the name to select the HTML stylesheet.
  EXPECT_EQ(DefragReportDlg::SaveTemplateFor("C:\\Reports\\Disk.HTML"), "defrag_report_html.xsl");
  EXPECT_EQ(DefragReportDlg::SaveTemplateFor("/r/page.html.txt"), "defrag_report_html.xsl");
  EXPECT_EQ(DefragReportDlg::SaveTemplateFor("/r/Disk.txt"), "defrag_report_text.xsl");

  // The save button, through the save dialog, under the name as typed
  // with the HTML type chosen.
  holvanetest::DriveTable drives("C: fixed " + t.dir.path() + " /dev/sda1\n");
  holvanetest::OnNextModal<FileOpenSaveDlg>([&t](FileOpenSaveDlg* dlg) {
    dlg->Browser()->BrowseToPath(holvanetest::Q(t.dir.path()) + "/");
    auto* types = dlg->findChild<QComboBox*>("m_lpFileTypes");
    types->setCurrentIndex(1);
    // setCurrentIndex does not emit textActivated, which Qt sends only for a user's choice, so the
    // test emits it to make the dialog take up the new type.
    emit types->textActivated(types->currentText());
    dlg->findChild<QLineEdit*>("m_lpFileNameEdit")->setText("Report.HTML");
    dlg->OKButton()->click();
  });
  // The click runs the whole save dialog through the handler above and returns after it has
  // closed, so the file can be checked at once.
  d.findChild<QPushButton*>("m_lpSaveReport")->click();
  QFile html(t.Path("Report.HTML"));
  ASSERT_TRUE(html.open(QIODevice::ReadOnly)) << "not saved where chosen";
  const QString page = QString::fromUtf8(html.readAll());
  EXPECT_TRUE(page.contains("<html")) << page.toStdString();
  EXPECT_TRUE(page.contains(QString::fromUtf16(u"\u0414\u0438\u0441\u043a")));
  // The typed capitals are kept: no lower-case file appears in its place.
  EXPECT_FALSE(QFile::exists(t.Path("report.html")));

  // Saving straight to a path, without the dialog; the .txt name selects the text stylesheet.
  ASSERT_TRUE(d.SaveReport(t.Path("Report.txt")));
  QFile text(t.Path("Report.txt"));
  ASSERT_TRUE(text.open(QIODevice::ReadOnly));
  const QString plain = QString::fromUtf8(text.readAll());
  EXPECT_TRUE(plain.contains("Duration: 01:02:05"));
  EXPECT_TRUE(plain.contains(QString::fromUtf16(u"Volume \u0414\u0438\u0441\u043a (E:)")));
  // A "<" would mean that markup had reached the plain text.
  EXPECT_FALSE(plain.contains("<"));

  // A place that cannot be written says so.
  QString said;
  // Set before SaveReport, which shows the message box itself and would otherwise wait for an
  // answer. The text is copied out before the click closes the box.
  holvanetest::OnNextModal<VandrelMessageBox>([&said](VandrelMessageBox* box) {
    said = box->MessageText();
    box->Button(0)->click();
  });
  // The folder does not exist and is not created for the report; the call returns false once the
  // message has been answered.
  EXPECT_FALSE(d.SaveReport(t.Path("missing-folder/r.txt")));
  EXPECT_TRUE(said.contains("could not be saved")) << said.toStdString();
}

}  // namespace
