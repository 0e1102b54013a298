// The library's windows as a person sees them: a child process of this test
// program shows each window on the test's own X server (controls, dialogs,
// the disk maps of image disks, the log viewer over our engine's journal,
// the progress dialog fed by a fake engine), and the test takes the
// server's screen with xwd once the window is up.
#include <gtest/gtest.h>
#include <stdlib.h>

// Screenshots go beside the other programs' ones.
#define ZGUI_ARTEFACT_DIR HOLVANE_LIB_DIR "/../../../artefacts/holvane"
#include "gui/tests/XvfbRig.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QFile>
#include <cstring>
#include <fstream>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <thread>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/progress/ProgressDialog.h"
#include "qt_ui/lib/holvane/progress/ProgressBridge.h"
#include "qt_ui/lib/holvane/commctls/LogViewer.h"
#include "qt_ui/lib/holvane/tests/DiskMapFill.h"
#include "qt_ui/lib/holvane/commctls/Delimiter.h"
#include "qt_ui/lib/holvane/commctls/RichText.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/ConvertDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/DefragReportDlg.h"
#include "qt_ui/lib/holvane/commdlgs/FailureDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/InputDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/commdlgs/UsedFilesDlg.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "platform/win32/NetNamespace.h"
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"
#include "tests/fixtures/Fixtures.h"

namespace {

// Set in the child: the state file it reports each shown window in.
const char kChildVariable[] = "HOLVANE_XVFB_STATE";
const char* const kShots[] = {"controls", "defrag_report", "disk_io_failure", "transfer_error", "map_network_drive",
                              "ntfs_convert", "used_files", "assistant", "disk_map_mbr", "disk_map_gpt",
                              "log_viewer", "progress", "file_browser", "file_dialog", "network_places",
                              "message_box"};
// Set in the child: our engine's view of the image disks, the disk probe's
// listing.
const char kDisksVariable[] = "HOLVANE_XVFB_DISKS";
// Set in the child: a journal our engine wrote, for the log viewer.
const char kJournalVariable[] = "HOLVANE_XVFB_JOURNAL";

std::uint8_t Cluster(const ClusterMapSource*, std::uint32_t index) {
  if (index == 2999) return 2;
  return index < 1800 ? 1 : (index % 7 == 0 ? 3 : 0);
}

// The child: every window in turn; it says which one is up and waits until
// the test has taken the screen (the test writes the name into "<state>.taken").
void ShowAll(const QString& state) {
  static int argc = 1;
  static char name[] = "holvane_tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto* app = new CVandrelApp(argc, argv);
  SetAppFolderForTest(QDir::cleanPath(HOLVANE_LANG_DIR "/../..") + "/");
  const auto shoot = [&state](QWidget* w, const char* shot, std::function<void()> afterShow = {}) {
    w->move(20, 20);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w)) << shot;
    if (afterShow) afterShow();
    QTest::qWait(100);
    QFile out(state);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(QByteArray("shown=") + shot + "\n");
    out.close();
    // The test's deadline ends a child that is never answered.
    QFile taken(state + ".taken");
    while (!(taken.open(QIODevice::ReadOnly) && taken.readAll().trimmed() == shot)) {
      taken.close();
      QTest::qWait(20);
    }
    w->hide();
  };

  QWidget page;
  page.setWindowTitle("Controls");
  page.resize(560, 480);
  auto* layout = new QVBoxLayout(&page);
  auto* bar = new CTitleBar(&page, "title");
  bar->SetCaptionString("Partition properties of the first disk");
  bar->SetCanClose(true);
  // A caption icon as the console's panes carry one: drawn whole.
  QPixmap icon(16, 16);
  icon.fill(Qt::transparent);
  {
    QPainter p(&icon);
    p.setBrush(QColor(40, 90, 160));
    p.setPen(Qt::white);
    p.drawEllipse(0, 0, 15, 15);
    p.drawText(icon.rect(), Qt::AlignCenter, "C");
  }
  bar->SetCaptionIcon(icon);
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

  // The disk map of each image disk as our engine sees it, its second
  // partition current.
  std::vector<holvanetest::EngineExtent> view;
  if (const char* disks = ::getenv(kDisksVariable)) {
    std::ifstream in(disks);
    holvanetest::EngineExtent e;
    while (in >> e.disk >> e.position >> e.level >> e.first >> e.count >> e.type) view.push_back(e);
  }
  for (unsigned disk : {1u, 2u}) {
    std::vector<holvanetest::EngineExtent> one;
    for (const auto& e : view)
      if (e.disk == disk) one.push_back(e);
    QWidget frame;
    frame.setWindowTitle(disk == 1 ? "MBR disk" : "GPT disk");
    frame.resize(760, 150);
    auto* frameLayout = new QVBoxLayout(&frame);
    auto* map = new CUDRContainer(&frame, "udr");
    frameLayout->addWidget(map);
    shoot(&frame, disk == 1 ? "disk_map_mbr" : "disk_map_gpt", [map, one, disk] {
      holvanetest::FillDiskMap(map, one);
      for (CUDRItem* d : map->Items()) static_cast<CUDRHDDItem*>(d)->SetCaption(disk == 1 ? "Disk 1 (MBR)" : "Disk 2 (GPT)");
      map->RecalcLayout();
      map->setFocus();
      if (map->FocusList().size() > 2) map->SetCurrentItem(map->FocusList()[2], 3);
    });
  }

  // The log viewer over the engine's journal, at the session that logged
  // the disk.
  CStubLogViewCtl viewer;
  viewer.setWindowTitle("Operation log");
  viewer.resize(1000, 560);
  viewer.OnShowEmpty(true);
  if (const char* journal = ::getenv(kJournalVariable)) {
    ASSERT_TRUE(viewer.SetLogFile(QString::fromLocal8Bit(journal)));
  }
  viewer.resize(780, 560);
  shoot(&viewer, "log_viewer", [&viewer] {
    auto* sessions = viewer.findChild<QTreeWidget*>("m_lpSessionList");
    auto* map = viewer.findChild<CUDRContainer*>("m_lpUDRContainer");
    for (int i = 0; sessions && map && i < sessions->topLevelItemCount(); ++i) {
      sessions->setCurrentItem(sessions->topLevelItem(i));
      if (!map->Items().isEmpty()) break;
    }
    EXPECT_FALSE(map->Items().isEmpty()) << sessions->topLevelItemCount();
  });

  // The progress dialog fed a defragmentation's events by a fake engine on
  // a worker thread, as the engine feeds it.
  CProgressImpl* bridge = CProgressImpl::Instance();
  bridge->SetClientInfo(ProgressClientInfo{24, 0, kDlgShowOnBegin, 0, 1, 0});
  static ClusterMapSource clusters{3000, 0, &Cluster, nullptr};
  // The dialog runs modally inside the bridge's handling of the first
  // event: it is pictured and closed from a timer of its own loop.
  std::atomic<bool> posted{false};
  bool pictured = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QDialog* progress = bridge->CurrentDialog();
    if (!progress || !progress->isVisible() || !posted) return;
    watch.stop();
    QTest::qWait(300);
    shoot(progress, "progress");
    progress->done(0);
    pictured = true;
  });
  watch.start(50);
  std::thread engine([bridge, &posted] {
    auto* begin = new CQRVEvent(kOperationsBeginEvent);
    auto* ops = static_cast<std::uint32_t*>(std::calloc(4, 4));
    ops[1] = 2;
    ops[2] = 519;
    ops[3] = 118;
    begin->operations = ops;
    bridge->PostEvent(begin, true, false);
    const auto post = [bridge](int type, int level, int value, const char* comment = nullptr) {
      auto* e = new CQRVEvent(type);
      e->level = level;
      e->value = value;
      e->step = value;
      if (comment) e->comment = QString::fromLatin1(comment);
      if (type == kClusterMapEvent) e->map = &clusters;
      bridge->PostEvent(e, true, false);
    };
    post(kStepEvent, 0, 0);
    post(kPercentEvent, 0, 60);
    post(kPercentEvent, 1, 45);
    post(kLogLineEvent, 0, 0, "Analyzing the volume");
    post(kLogLineEvent, 0, 0, "Moving clusters of $MFT");
    post(kClusterMapEvent, 8, 0);
    posted = true;
  });
  QTest::qWaitFor([&] { return pictured; }, 20000);
  engine.join();
  EXPECT_TRUE(pictured);

  // The file browser over a folder with a FAT image opened as an archive.
  testrig::TempDir place;
  testrig::FormatOptions content;
  content.files = {{"Photos/sea.jpg", std::string(30000, 's')}, {"boot.ini", "b"}, {"Docs/plan.txt", "p"}};
  QDir().mkpath(QString::fromStdString(place.File("Backups/2026")));
  std::ofstream(place.File("notes.txt")) << "notes";
  ASSERT_TRUE(testrig::FormatFile(place.File("disk.img"), 16 << 20, testrig::Fs::kFat16, content));
  CFileBrowserCtl browser;
  browser.setWindowTitle("File browser");
  browser.resize(560, 440);
  ASSERT_TRUE(browser.Initialize(0xF, 0x1, false, CFileBrowserTreeView::kFilesAndFolders, {}, nullptr, false, 0, ""));
  browser.SetEnterArchives(true);
  browser.BrowseToPath(QString::fromStdString(place.path()) + "/");
  CFileBrowserTreeView* tree = browser.TreeView();
  QTreeWidgetItem* folder = tree->currentItem();
  ASSERT_NE(folder, nullptr);
  for (int i = 0; i < folder->childCount(); ++i) {
    if (folder->child(i)->text(0) != "disk.img") continue;
    emit tree->itemDoubleClicked(folder->child(i), 0);
    QTreeWidgetItem* inside = folder->child(i)->child(0);
    ASSERT_NE(inside, nullptr);
    inside->setExpanded(true);
    QTest::qWaitFor([inside] { return inside->childCount() > 0 && CBrowserItem::GetItem(inside->child(0)); }, 5000);
    tree->setCurrentItem(inside);
  }
  shoot(&browser, "file_browser");

  // The save dialog over the same folder, its file named.
  FileOpenSaveDlg save(nullptr);
  save.setWindowTitle("Save the archive");
  save.resize(560, 460);
  save.save = true;
  save.OKButton()->setText("&Save");
  ASSERT_TRUE(save.Browser()->Initialize(0x7 | CFileBrowserCtl::eShowEditAddressBar, 0x1, true,
                                         CFileBrowserTreeView::kFilesAndFolders,
                                         {CFilterDesc("Archives (*.zqa)", "*.zqa"), CFilterDesc("All files", "*.*, *")},
                                         nullptr, false, 0, QString::fromStdString(place.File("Backups/monday.zqa"))));
  shoot(&save, "file_dialog");

  // Network places over an in-memory network, opened down to a share's
  // folder.
  auto net = std::make_shared<CMemoryNetNamespace>();
  net->Add("Entire Network", RESOURCEDISPLAYTYPE_ROOT);
  net->Add("Entire Network/Windows Network", RESOURCEDISPLAYTYPE_NETWORK);
  net->Add("Entire Network/Windows Network/OFFICE", RESOURCEDISPLAYTYPE_DOMAIN);
  net->Add("Entire Network/Windows Network/LAB", RESOURCEDISPLAYTYPE_DOMAIN);
  net->Add("Entire Network/Windows Network/OFFICE/FILER", RESOURCEDISPLAYTYPE_SERVER);
  net->Add("Entire Network/Windows Network/OFFICE/PRINTER", RESOURCEDISPLAYTYPE_SERVER);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data", RESOURCEDISPLAYTYPE_SHARE);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/backups", RESOURCEDISPLAYTYPE_SHARE);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data/Reports", RESOURCEDISPLAYTYPE_DIRECTORY, "folder", 0,
           132223104000000000ull);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data/Reports/q1.txt", 0, "file", 12345, 132223104000000000ull);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data/Reports/q2.txt", 0, "file", 23456, 132223104000000000ull);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data/plan.txt", 0, "file", 512, 132223104000000000ull);
  SetNetNamespace(net);
  RegisterNetNProtocol();
  CFileBrowserCtl places;
  places.setWindowTitle("Network places");
  places.resize(560, 440);
  ASSERT_TRUE(places.Initialize(0x7, 0x10, false, CFileBrowserTreeView::kFilesAndFolders, {}, nullptr, false, 0, ""));
  ASSERT_TRUE(places.SelectRootKind(4, 0));
  ASSERT_TRUE(places.TreeView()->BrowseTo(CFSItem(QStringLiteral("\\\\FILER\\data\\Reports\\"))));
  shoot(&places, "network_places");

  // A box with a long text, fitted to it: every line shows.
  VandrelMessageBox box;
  box.setWindowTitle("Message box");
  box.SetContentsIcon("warning_large");
  box.SetTitleText("Would you like to copy the file ?");
  box.SetMessageText("The file <b>\"/srv/scripts/nightly backup of the accounting machines.qtv\"</b> needs to be "
                     "copied to the storage folder before the task can use it. The copy replaces a file of the same "
                     "name that is already there.");
  box.SetButton(0, 0x103);
  box.SetButton(1, 0x204);
  shoot(&box, "message_box");
  (void)app;
}

class HolvaneWindowsUnderXvfb : public XvfbRig {
 protected:
  // The child process needs no server of its own.
  void SetUp() override {
    if (!::getenv(kChildVariable)) XvfbRig::SetUp();
  }
  void TearDown() override {
    if (!::getenv(kChildVariable)) XvfbRig::TearDown();
  }
};

TEST_F(HolvaneWindowsUnderXvfb, EveryWindowIsDrawnOnARealScreen) {
  if (const char* state = ::getenv(kChildVariable)) {
    ShowAll(QString::fromLocal8Bit(state));
    return;
  }
  auto childEnv = env;
  childEnv[kChildVariable] = statePath;
  // The disks of two image files, MBR with logical partitions and GPT.
  testrig::TempDir disks;
  ASSERT_TRUE(holvanetest::MakeImageDisk(disks.File("mbr.img"), holvanetest::kMbrScript));
  ASSERT_TRUE(holvanetest::MakeImageDisk(disks.File("gpt.img"), holvanetest::kGptScript));
  std::string error;
  const auto view = holvanetest::EngineView(DISK_PROBE_PATH, disks.File("eng"),
                                            disks.File("mbr.img") + ":" + disks.File("gpt.img"), &error);
  ASSERT_FALSE(view.empty()) << error;
  {
    std::ofstream out(disks.File("view.txt"));
    for (const auto& e : view)
      out << e.disk << " " << e.position << " " << e.level << " " << e.first << " " << e.count << " " << e.type << "\n";
  }
  childEnv[kDisksVariable] = disks.File("view.txt");
  // Two engine runs over a disk of a primary and an extended partition
  // with a logical one: a journal of several sessions, one logging the disk.
  const std::string journalDisk = disks.File("journal.img");
  testrig::MakeImage(journalDisk, 64 * testrig::kMiB);
  testrig::Sfdisk(journalDisk, "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=40960, type=5\n"
                               "start=24576, size=16384, type=7\n");
  const std::string script = std::string(std::getenv("ZYNK_SOURCE_DIR")) + "/enginehost/tests/golden/session.txt";
  for (int run = 0; run < 2; ++run) {
    const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", disks.File("journal"), script}, "",
                                    {{"ZDISK_IMAGES", journalDisk}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  childEnv[kJournalVariable] = disks.File("journal/stubact.log");
  demo = Spawn({"/proc/self/exe", "--gtest_filter=HolvaneWindowsUnderXvfb.*"}, childEnv);
  for (const char* shot : kShots) {
    ASSERT_TRUE(WaitFor({{"shown", shot}})) << shot << ": " << Dump();
    Screenshot(shot);
    std::ofstream(statePath + ".taken") << shot << "\n";
  }
  EXPECT_EQ(Wait(demo), 0) << "the window process failed";
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
