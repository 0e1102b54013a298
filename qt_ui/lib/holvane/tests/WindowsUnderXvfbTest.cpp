// The new controls and dialogs as a person sees them: a child process of
// this test program shows each window on a private X server and saves the
// server's screen; the test checks every picture holds a window.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/Delimiter.h"
#include "qt_ui/lib/holvane/commctls/RichText.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/ConvertDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/DefragReportDlg.h"
#include "qt_ui/lib/holvane/commdlgs/FailureDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/InputDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/UsedFilesDlg.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "tests/fixtures/Fixtures.h"

namespace {

const char kChildVariable[] = "HOLVANE_XVFB_SHOTS";
const char* const kShots[] = {"controls", "defrag_report", "disk_io_failure", "transfer_error",
                              "map_network_drive", "ntfs_convert", "used_files", "assistant"};

std::string ArtefactDir() { return QDir::cleanPath(HOLVANE_LIB_DIR "/../../../artefacts/holvane").toStdString(); }

// The child: every window in turn, on the screen of the X server it was given.
void ShowAndShoot(const QString& folder) {
  static int argc = 1;
  static char name[] = "holvane_tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto* app = new CVandrelApp(argc, argv);
  SetAppFolderForTest(QDir::cleanPath(HOLVANE_LANG_DIR "/../..") + "/");
  const auto shoot = [&folder](QWidget* w, const char* shot, std::function<void()> afterShow = {}) {
    w->move(20, 20);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w)) << shot;
    if (afterShow) afterShow();
    for (int i = 0; i < 10; ++i) {
      QApplication::processEvents();
      QTest::qWait(20);
    }
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    ASSERT_TRUE(screen.save(folder + "/" + shot + ".png")) << shot;
    w->hide();
  };

  QWidget page;
  page.setWindowTitle("Controls");
  page.resize(560, 480);
  auto* layout = new QVBoxLayout(&page);
  auto* bar = new CTitleBar(&page, "title");
  bar->SetCaptionString("Partition properties of the first disk");
  bar->SetCanClose(true);
  layout->addWidget(bar);
  auto* tabs = new CTabBarEx(&page, "m_HTabBar");
  tabs->removeAllTabs();
  for (const char* t : {"&General", "&Volumes", "&Log"}) tabs->addTab(new CTab(t));
  layout->addWidget(tabs);
  auto* label = new CTaskDlgLabel(&page, "task");
  label->SetCaption("Check the disk surface");
  label->SetSubCaption("Reads every sector and lists the ones that fail. See <a href=\"more\">more</a>.");
  layout->addWidget(label);
  auto* delimiter = new CHDelimeter(&page, "section");
  delimiter->SetCollapsedCaption("Show advanced options");
  layout->addWidget(delimiter);
  auto* button = new CTaskButton(&page, "task_button");
  button->setText("&Retry the operation");
  button->SetSubCaption("Read the failed sectors again");
  layout->addWidget(button);
  auto* tip = new CStaticTip(&page, "tip");
  tip->SetTipText("The tip explains the page it lies on.");
  tip->setMinimumHeight(50);
  layout->addWidget(tip);
  auto* list = new CRichTextList(&page, "log");
  auto* root = new CRTIRoot(list, "root", nullptr);
  auto* area = new CRTIExpandArea(root, "area", "Operation log", QPixmap(), true);
  auto* table = new CRTITable(area, "table", 2, 2);
  const char* cells[] = {"Disk", "1 (8 GB)", "Result", "finished"};
  for (int i = 0; i < 4; ++i) table->SetCellItem(new CRTIText(table, "cell", cells[i], QPixmap(), 0), i / 2, i % 2);
  new CRTIHyperLink(root, "link", "Open the whole log", "log", QPixmap(), 0);
  layout->addWidget(list, 1);
  shoot(&page, "controls", [list] { list->RecalcLayout(true); });

  FsReport r{};
  r.volumeSize = 8ull << 30;
  r.usedSpace = 3ull << 30;
  r.largestFree = 2ull << 30;
  r.clusterSize = 4096;
  std::memcpy(r.label, u"Data", 10);
  r.drive = 'E';
  r.files = 5120;
  r.fragmentedFiles = 1;
  r.flag2 = 1;
  alignas(8) char row[64] = {};
  auto* f = reinterpret_cast<FsReportFragment*>(row);
  f->fragments = 14;
  f->size = 700ull << 20;
  f->hasName = 1;
  std::strcpy(f->name, "E:\\images\\disk.zqa");
  r.fragmentList = f;
  DefragReportDlg defrag;
  defrag.SetReport(&r);
  defrag.resize(520, 560);
  shoot(&defrag, "defrag_report");

  CDiskIOFailure io;
  io.SetDriveNumber(0);
  shoot(&io, "disk_io_failure");
  CTransferErrorDlg transfer;
  shoot(&transfer, "transfer_error");
  MapNetDrive map;
  shoot(&map, "map_network_drive");
  NTFSConvertDlg convert;
  shoot(&convert, "ntfs_convert");

  UsedFilesDlg used;
  UsedFilesList files;
  files.device = "\\Device\\HarddiskVolume3";
  files.processes.insert({"C:\\Windows\\notepad.exe", 100}, {"\\Device\\HarddiskVolume3\\Docs\\a.txt"});
  used.ShowList(files);
  used.SetUsedFilesToken(1);
  used.List()->expandAll();
  used.resize(480, 360);
  shoot(&used, "used_files");

  QLineEdit target;
  target.setText("\\\\server\\share");
  target.resize(260, 24);
  shoot(&target, "assistant", [&target] {
    ShowAssistantTextFor(&target, nullptr, "Network path",
                         "Type the share as <b>\\\\server\\share</b>, or <a href=\"browse\">browse</a> for it.",
                         QString(), 2, 0, 0);
  });
  (void)app;
}

int CountColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  return int(colours.size());
}

TEST(HolvaneWindowsUnderXvfb, EveryWindowIsDrawnOnARealScreen) {
  if (const char* folder = ::getenv(kChildVariable)) {
    ShowAndShoot(QString::fromLocal8Bit(folder));
    return;
  }
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is missing (Debian package xvfb)";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t xvfb = fork();
  if (xvfb == 0) {
    dup2(p[1], 3);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x700x24", "-nolisten", "tcp",
          (char*)nullptr);
    _exit(127);
  }
  close(p[1]);
  std::string number;
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') number += c;
  close(p[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string folder = ArtefactDir();
  QDir().mkpath(QString::fromStdString(folder));
  for (const char* shot : kShots) ::unlink((folder + "/" + shot + ".png").c_str());

  const pid_t child = fork();
  if (child == 0) {
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv(kChildVariable, folder.c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execl("/proc/self/exe", "holvane_tests", "--gtest_filter=HolvaneWindowsUnderXvfb.*", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the window process failed";
  for (const char* shot : kShots) {
    const QImage image(QString::fromStdString(folder + "/" + shot + ".png"));
    ASSERT_FALSE(image.isNull()) << shot;
    EXPECT_EQ(image.size(), QSize(800, 700)) << shot;
    // A blank screen has one colour; a window with text and frames dozens.
    EXPECT_GT(CountColours(image), 8) << shot;
  }
}

}  // namespace
