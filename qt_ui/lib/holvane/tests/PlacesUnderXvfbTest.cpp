// The library's places as a person works them on a real X server, in a
// child process of this test program: a web page shown inside by the web
// page module, whose link a click follows (the screen holds each page's
// colour in turn); the file browser, where a double click
// opens a disk image as an archive and lists the folders inside, the
// keys open one of them, and a double click on a server of the network
// lists its shares; and the used-files dialog, whose link, once its
// question is answered Yes, closes the files and answers retry.
#include <gtest/gtest.h>
#include <stdlib.h>

#define ZGUI_ARTEFACT_DIR HOLVANE_LIB_DIR "/../../../artefacts/holvane"
#include "gui/tests/XvfbRig.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "platform/win32/NetNamespace.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/BrowserStack.h"
#include "qt_ui/lib/holvane/commctls/CheckList.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/commdlgs/UsedFilesDlg.h"
#include "tests/fixtures/Fixtures.h"

namespace {

const char kPlacesChildVariable[] = "HOLVANE_PLACES_STATE";

void Append(const QString& lines) {
  QFile out(qEnvironmentVariable(kPlacesChildVariable));
  if (out.open(QIODevice::Append)) out.write(lines.toUtf8());
}

QString Centre(const QWidget* w, const QRect& r) {
  const QPoint c = w->mapToGlobal(r.center());
  return QStringLiteral("%1,%2").arg(c.x()).arg(c.y());
}

// What a tree shows: its current item, that item's children, and where
// each row of the current item's level and below lies on the screen.
void ReportTree(QTreeWidget* tree, QString* before) {
  QString now;
  QTreeWidgetItem* current = tree->currentItem();
  QStringList children;
  for (int i = 0; current && i < current->childCount(); ++i) children << current->child(i)->text(0);
  now += "current=" + (current ? current->text(0) : QString()) + "\n";
  now += "children=" + children.join('|') + "\n";
  for (QTreeWidgetItemIterator it(tree); *it; ++it)
    if (tree->viewport()->rect().contains(tree->visualItemRect(*it).center()))
      now += "row." + (*it)->text(0) + "=" + Centre(tree->viewport(), tree->visualItemRect(*it)) + "\n";
  if (now == *before) return;
  *before = now;
  Append(now);
}

// Shows the window and keeps reporting on it until the test, through the
// state, says it is done with it ("next=<shot>" in "<state>.next").
void Show(QWidget* w, const char* shot, const std::function<void()>& report) {
  w->move(20, 20);
  w->show();
  if (!QTest::qWaitForWindowExposed(w)) return;
  Append(QStringLiteral("shown=%1\n").arg(QLatin1String(shot)));
  QFile next(qEnvironmentVariable(kPlacesChildVariable) + ".next");
  while (!(next.open(QIODevice::ReadOnly) && next.readAll().trimmed() == shot)) {
    next.close();
    if (report) report();
    QTest::qWait(20);
  }
  w->hide();
}

void ShowPlaces() {
  static int argc = 1;
  static char name[] = "holvane_tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto* app = new CVandrelApp(argc, argv);
  SetAppFolderForTest(QDir::cleanPath(HOLVANE_LANG_DIR "/../..") + "/");

  // Two web pages of this process's server: the first red, a link over the
  // whole of it to the second, green.
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  QObject::connect(&server, &QTcpServer::newConnection, [&server] {
    QTcpSocket* c = server.nextPendingConnection();
    QObject::connect(c, &QTcpSocket::readyRead, c, [c] {
      const bool second = c->readAll().startsWith("GET /second.html");
      const QByteArray html =
          second ? QByteArray("<html><head><title>Second</title></head><body style='background:#30a030'><h1>Second page</h1>"
                              "</body></html>")
                 : QByteArray("<html><head><title>First</title></head><body style='margin:0;background:#c03030'>"
                              "<a href='second.html' "
                              "style='display:block;height:2000px;color:white'>Open the second page</a></body></html>");
      c->write("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(html.size()) +
               "\r\n\r\n" + html);
      c->disconnectFromHost();
    });
  });
  CBrowserStackCtl stack;
  stack.setWindowTitle("Pages");
  stack.resize(520, 360);
  stack.Navigate(QStringLiteral("http://127.0.0.1:%1/first.html").arg(server.serverPort()), true, true);
  QString before;
  Show(&stack, "pages", [&] {
    QWidget* page = stack.currentWidget();
    const QString now = QStringLiteral("page=%1\ntitle=%2\nurl=%3\n")
                            .arg(page ? page->objectName() : QString(),
                                 page ? page->property("title").toString() : QString(),
                                 page ? page->property("url").toString() : QString());
    if (now != before) Append(before = now);
  });

  // A folder with a disk image and a folder beside it.
  testrig::TempDir place;
  testrig::FormatOptions content;
  content.files = {{"Docs/plan.txt", "p"}, {"Photos/sea.jpg", std::string(3000, 's')}};
  QDir().mkpath(QString::fromStdString(place.File("Backups")));
  testrig::FormatFile(place.File("disk.img"), 16 << 20, testrig::Fs::kFat16, content);
  CFileBrowserCtl browser;
  browser.setWindowTitle("File browser");
  browser.resize(560, 440);
  browser.Initialize(0xF, 0x1, false, CFileBrowserTreeView::kFilesAndFolders, {}, nullptr, false, 0, "");
  browser.SetEnterArchives(true);
  browser.BrowseToPath(QString::fromStdString(place.path()) + "/");
  before.clear();
  Show(&browser, "browser", [&] { ReportTree(browser.TreeView(), &before); });

  // The network, in memory.
  auto net = std::make_shared<CMemoryNetNamespace>();
  net->Add("Entire Network", RESOURCEDISPLAYTYPE_ROOT);
  net->Add("Entire Network/Windows Network", RESOURCEDISPLAYTYPE_NETWORK);
  net->Add("Entire Network/Windows Network/OFFICE", RESOURCEDISPLAYTYPE_DOMAIN);
  net->Add("Entire Network/Windows Network/OFFICE/FILER", RESOURCEDISPLAYTYPE_SERVER);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/data", RESOURCEDISPLAYTYPE_SHARE);
  net->Add("Entire Network/Windows Network/OFFICE/FILER/backups", RESOURCEDISPLAYTYPE_SHARE);
  SetNetNamespace(net);
  RegisterNetNProtocol();
  CFileBrowserCtl places;
  places.setWindowTitle("Network places");
  places.resize(560, 440);
  places.Initialize(0x7, 0x10, false, CFileBrowserTreeView::kFilesAndFolders, {}, nullptr, false, 0, "");
  places.SelectRootKind(4, 0);
  before.clear();
  Show(&places, "places", [&] { ReportTree(places.TreeView(), &before); });

  // The used-files dialog of a volume two programs hold files on; closing
  // them all is a dismount, here recorded.
  UsedFilesDlg used;
  UsedFilesList files;
  files.device = "\\Device\\HarddiskVolume3";
  files.processes.insert({"C:\\Windows\\notepad.exe", 100}, {"\\Device\\HarddiskVolume3\\Docs\\a.txt"});
  files.processes.insert({"C:\\Tools\\editor.exe", 200}, {"\\Device\\HarddiskVolume3\\Docs\\b.txt"});
  used.ShowList(files);
  used.SetUsedFilesToken(1);
  used.List()->expandAll();
  used.resize(480, 360);
  SetVolumeDismounter([](const QString& device, unsigned* error) {
    Append("dismounted=" + device + "\n");
    *error = 0;
    return true;
  });
  QTimer::singleShot(0, &used, [&used] {
    auto* link = used.findChild<CLabelEx*>("ForceDismountLink");
    if (QTest::qWaitForWindowExposed(&used) && link)
      Append("shown=used\nlink=" + Centre(link, link->rect()) + "\n");
  });
  // The question before the files are closed, once it is up.
  QTimer question;
  QObject::connect(&question, &QTimer::timeout, [&question] {
    auto* box = qobject_cast<VandrelMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    question.stop();
    Append("question=" + box->TitleText() + "\nquestiontitle=" + box->windowTitle() + "\n");
  });
  question.start(20);
  used.move(20, 20);
  Append(QStringLiteral("result=%1\n").arg(used.exec()));
  SetVolumeDismounter(nullptr);
  (void)app;
}

class PlacesUnderXvfb : public DesktopXvfbRig {
 protected:
  void SetUp() override {
    if (!::getenv(kPlacesChildVariable)) DesktopXvfbRig::SetUp();
  }
  void TearDown() override {
    if (!::getenv(kPlacesChildVariable)) DesktopXvfbRig::TearDown();
  }
  void Click(const std::string& key, const char* repeat = "1") {
    ASSERT_TRUE(WaitForAny(key)) << key << ": " << Dump();
    const std::string at = last[key];
    const auto comma = at.find(',');
    ASSERT_EQ(RunTool({Which("xdotool"), "mousemove", at.substr(0, comma), at.substr(comma + 1), "click", "--repeat",
                       repeat, "1"},
                      env),
              0);
  }
  void Next(const char* shot) { std::ofstream(statePath + ".next") << shot << "\n"; }
};

TEST_F(PlacesUnderXvfb, PagesBrowserPlacesAndUsedFilesAnswerTheMouseAndKeys) {
  if (::getenv(kPlacesChildVariable)) {
    ShowPlaces();
    return;
  }
  auto childEnv = env;
  childEnv[kPlacesChildVariable] = statePath;
  demo = Spawn({"/proc/self/exe", "--gtest_filter=PlacesUnderXvfb.*"}, childEnv);

  // The web page inside, in its colour; a click on its link shows the
  // second page in its place, in the second page's colour.
  ASSERT_TRUE(WaitFor({{"shown", "pages"}, {"page", "WebBrowser"}, {"title", "First"}})) << Dump();
  FocusWindow("Pages");
  const auto colourAt = [this](const std::string& shot) {
    Screenshot(shot);
    return FirstWordOf({Which("convert"), std::string(ZGUI_ARTEFACT_DIR) + "/" + shot + ".png", "-format",
                        "%[pixel:p{270,300}]", "info:"});
  };
  for (int look = 0; look < 600 && colourAt("web_page") != "srgb(192,48,48)"; ++look) {
  }
  EXPECT_EQ(colourAt("web_page"), "srgb(192,48,48)") << "the web page is not on the screen: " << Dump();
  ASSERT_EQ(RunTool({Which("xdotool"), "mousemove", "270", "300", "click", "1"}, env), 0);
  ASSERT_TRUE(WaitFor({{"title", "Second"}})) << Dump();
  for (int look = 0; look < 600 && colourAt("web_page_followed") != "srgb(48,160,48)"; ++look) {
  }
  EXPECT_EQ(colourAt("web_page_followed"), "srgb(48,160,48)") << "the second page is not on the screen";
  Next("pages");

  // The image opened as an archive by a double click, its volume by
  // another: its folders listed.
  ASSERT_TRUE(WaitFor({{"shown", "browser"}})) << Dump();
  FocusWindow("File browser");
  Click("row.disk.img", "2");
  ASSERT_TRUE(WaitFor({{"current", "disk.img"}, {"children", "/"}})) << Dump();
  Click("row./", "2");
  ASSERT_TRUE(WaitFor({{"current", "/"}, {"children", "Docs|Photos"}})) << Dump();
  Screenshot("browser_archive");
  Next("browser");

  // The network by double clicks, down to a server: its shares.
  ASSERT_TRUE(WaitFor({{"shown", "places"}})) << Dump();
  FocusWindow("Network places");
  for (const char* place : {"Entire Network", "Windows Network", "OFFICE", "FILER"}) {
    Click(std::string("row.") + place, "2");
    ASSERT_TRUE(WaitFor({{"current", place}})) << Dump();
  }
  ASSERT_TRUE(WaitFor({{"children", "backups|data"}})) << Dump();
  Screenshot("network_shares");
  Next("places");

  // The used files, closed all at once by the link: the volume dismounted,
  // the answer retry.
  ASSERT_TRUE(WaitFor({{"shown", "used"}})) << Dump();
  Screenshot("used_files_dialog");
  Click("link");
  // The question first: Yes closes the files.
  ASSERT_TRUE(WaitForAny("question")) << Dump();
  EXPECT_EQ(last["question"], "<b>Are you sure you want to close all opened files and retry?</b>");
  FocusWindow(last["questiontitle"].c_str());
  Screenshot("used_files_question");
  Keys({"alt+y"});
  ASSERT_TRUE(WaitFor({{"result", "1"}, {"dismounted", "\\Device\\HarddiskVolume3"}})) << Dump();
  EXPECT_EQ(Wait(demo), 0);
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
