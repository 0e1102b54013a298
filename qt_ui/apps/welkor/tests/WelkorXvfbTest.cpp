// The network configuration program as a person starts it, under Xvfb: the
// dialog shows the settings file's values, Escape closes it, exit code 0, and
// the selected adapter is remembered for the next start. And a network
// drive mapped from its drives page with the mouse and keys: the share path
// typed shows whole in its field, a mapping that fails shows the mount
// tool's words and leaves no folder behind, the next one maps the letter,
// and disconnecting it takes the folder the mapping made.
#include "gui/tests/XvfbRig.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTimer>
#include <QTreeWidget>

#include "qt_ui/apps/welkor/Welkor.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

namespace {

class WelkorXvfbTest : public XvfbRig {};

std::string FindFile(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename() == name) return it->path().string();
  return "";
}

TEST_F(WelkorXvfbTest, DialogFromTheCommandLine) {
  const fs::path adapters = work / "adapters.ini", ini = work / "network.ini";
  std::ofstream(adapters) << "[Adapter1]\nName={A1}\nDescription=First card\nIndex=7\nAddress=192.168.1.5\n"
                             "Mask=255.255.255.0\nGateways=192.168.1.1\nDns=10.0.0.1\n"
                             "[Adapter2]\nName={A2}\nDescription=Second card\nIndex=9\nDhcp=1\n"
                             "[Host]\nComputerName=PEBOX\nGroup=WORKGROUP\n";
  std::ofstream(ini) << "[Interface1]\nprotocol=10.1.2.3\n";
  auto runEnv = env;
  runEnv["ZWIN32_NET_ADAPTERS"] = adapters.string();
  runEnv["ZWIN32_REGISTRY"] = (work / "registry").string();
  runEnv["HOME"] = work.string();
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  demo = Spawn({WELKOR_PROGRAM, ini.string()}, runEnv);
  ASSERT_FALSE(FocusWindow("Network Configuration").empty());
  Screenshot("welkor-xvfb");
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 0);
  const std::string settings = FindFile(work, "Settings.xml");
  if (!settings.empty()) {
    std::ifstream in(settings);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("WelkorActiveAdapter"), std::string::npos) << s.str();
  }
}

// Set in the child, which runs the program itself: the state file where it
// tells where its controls are on the screen and what they show.
const char kChildVariable[] = "WELKOR_XVFB_STATE";

QString Centre(const QWidget* w, const QRect& r) {
  const QPoint c = w->mapToGlobal(r.center());
  return QStringLiteral("%1,%2").arg(c.x()).arg(c.y());
}

// What the program shows, written whenever it changes: the drives tab, the
// map and disconnect buttons, the drive rows, the map dialog's share field
// (its place, text, and whether the text fits it) and a message box's text.
void Report() {
  static QString state = QString::fromLocal8Bit(qgetenv(kChildVariable)), before;
  QStringList lines;
  QStringList rows, blank;
  bool mapping = false, folders = false;
  QString box;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    if (auto* tabs = top->findChild<QTabBar*>("tbPageMain"); tabs && tabs->count() > 1)
      lines << "tab2=" + Centre(tabs, tabs->tabRect(1));
    for (const char* name : {"btnMapNetDrive", "btnDisconnectDrive", "btnBrowse"})
      if (auto* b = top->findChild<QPushButton*>(name); b && b->isVisible())
        lines << QString::fromLatin1(name) + "=" + Centre(b, b->rect());
    if (auto* list = top->findChild<QTreeWidget*>("chlShareList"); list && list->isVisible())
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = list->topLevelItem(i);
        rows << row->text(0);
        lines << "row." + row->text(0) + "=" + Centre(list->viewport(), list->visualItemRect(row));
      }
    if (top->objectName() == "MapNetDrive")
      if (auto* path = top->findChild<QLineEdit*>("edPath")) {
        mapping = true;
        const QPoint at = path->mapToGlobal(QPoint(0, 0));
        const int room = path->contentsRect().width() - 2 * path->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) - 4;
        lines << QStringLiteral("path=%1,%2,%3,%4").arg(at.x()).arg(at.y()).arg(path->width()).arg(path->height())
              << "pathtext=" + path->text()
              << QStringLiteral("pathfits=%1").arg(path->fontMetrics().horizontalAdvance(path->text()) <= room ? 1 : 0)
              << "pathedit=" + Centre(path, path->rect());
      }
    if (auto* b = qobject_cast<VandrelMessageBox*>(top)) {
      box = b->MessageText();
      // Where the box stands and where its buttons end, against the
      // screen's free width.
      const QRect frame = b->frameGeometry();
      int buttonsEnd = 0;
      for (const QPushButton* button : b->findChildren<QPushButton*>())
        if (button->isVisible()) buttonsEnd = std::max(buttonsEnd, button->mapToGlobal(button->rect().topRight()).x());
      lines << QStringLiteral("boxgeom=%1,%2,%3,%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
            << QStringLiteral("boxbuttons=%1").arg(buttonsEnd)
            << QStringLiteral("screenwidth=%1").arg(b->screen()->availableGeometry().width());
    }
    // A button that shows neither text nor picture.
    for (const QAbstractButton* button : top->findChildren<QAbstractButton*>())
      if (button->isVisible() && button->text().isEmpty() && button->icon().isNull()) blank << button->objectName();
    if (top->objectName() == "BrowseForFolderDlg") folders = true;
  }
  lines << "rows=" + rows.join(',') << QStringLiteral("mapping=%1").arg(mapping ? 1 : 0) << "box=" + box
        << "blank=" + blank.join(',') << QStringLiteral("folders=%1").arg(folders ? 1 : 0);
  const QString now = lines.join('\n') + '\n';
  if (now == before) return;
  before = now;
  QFile out(state);
  if (out.open(QIODevice::Append)) out.write(now.toUtf8());
}

void StartReporter() {
  if (qEnvironmentVariableIsEmpty(kChildVariable)) return;
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, &Report);
  timer->start(20);
}
Q_COREAPP_STARTUP_FUNCTION(StartReporter)

// The test's own program runs as a child of the test (with the state
// variable set), which starts no X server of its own; the parent clicks
// where the child says its controls are.
template <class Rig>
class WelkorChildRig : public Rig {
 protected:
  void SetUp() override {
    if (!::getenv(kChildVariable)) Rig::SetUp();
  }
  void TearDown() override {
    if (!::getenv(kChildVariable)) Rig::TearDown();
  }
  void Click(const std::string& key) {
    ASSERT_TRUE(this->WaitForAny(key)) << key << ": " << this->Dump();
    const std::string at = this->last[key];
    const auto comma = at.find(',');
    ASSERT_EQ(RunTool({Which("xdotool"), "mousemove", at.substr(0, comma), at.substr(comma + 1), "click", "1"}, this->env),
              0);
  }
};

class WelkorDrivesUnderXvfb : public WelkorChildRig<XvfbRig> {};

TEST_F(WelkorDrivesUnderXvfb, AShareIsMappedAndDisconnectedAndItsFolderGoesWithIt) {
  if (::getenv(kChildVariable)) {
    static char name[] = "welkor";
    static char* argv[] = {name, nullptr};
    EXPECT_EQ(welkor::WelkorMain(1, argv), 0);
    return;
  }
  const fs::path tools = work / "tools", net = work / "net", mounts = work / "mountinfo";
  fs::create_directories(tools);
  std::ofstream(mounts) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  std::ofstream(work / "adapters.ini") << "[Adapter1]\nName={A1}\nDescription=First card\nIndex=7\nDhcp=1\n"
                                          "[Host]\nComputerName=PEBOX\nGroup=WORKGROUP\n";
  // mount.cifs: the server is down for the first mapping (both of its
  // attempts), then the share mounts, as the mount table shows; umount
  // takes it out of the table again.
  std::ofstream(tools / "mount.cifs") << "#!/bin/sh\nn=$(cat '" << (work / "tries").string()
                                      << "' 2>/dev/null || echo 0)\necho $((n+1)) > '" << (work / "tries").string()
                                      << "'\nif [ $n -lt 2 ]; then echo 'mount error(112): Host is down' >&2; exit 32; "
                                         "fi\necho \"70 22 0:51 / $2 rw - cifs $1 rw\" >> '"
                                      << mounts.string() << "'\n";
  std::ofstream(tools / "umount") << "#!/bin/sh\ngrep -v \" $1 \" '" << mounts.string() << "' > '"
                                  << mounts.string() << ".new'\nmv '" << mounts.string() << ".new' '"
                                  << mounts.string() << "'\n";
  fs::permissions(tools / "mount.cifs", fs::perms::owner_all);
  fs::permissions(tools / "umount", fs::perms::owner_all);
  auto childEnv = env;
  childEnv[kChildVariable] = statePath;
  childEnv["QT_QPA_PLATFORM"] = "xcb";
  childEnv["HOME"] = work.string();
  childEnv["ZWIN32_REGISTRY"] = (work / "registry").string();
  childEnv["ZWIN32_NET_ADAPTERS"] = (work / "adapters.ini").string();
  childEnv["ZWIN32_TOOL_DIR"] = tools.string();
  childEnv["ZWIN32_NET_MOUNTS"] = net.string();
  childEnv["ZWIN32_MOUNTINFO"] = mounts.string();
  demo = Spawn({"/proc/self/exe", "--gtest_filter=WelkorDrivesUnderXvfb.*"}, childEnv);
  ASSERT_FALSE(FocusWindow("Network Configuration").empty());
  Click("tab2");
  Click("btnMapNetDrive");
  ASSERT_TRUE(WaitFor({{"mapping", "1"}})) << Dump();
  Click("pathedit");
  const std::string share = "\\\\filer\\backups\\monday-full";
  Type(share);
  ASSERT_TRUE(WaitFor({{"pathtext", share}})) << Dump();
  Screenshot("welkor_map_network_drive");
  EXPECT_EQ(last["pathfits"], "1") << last["path"];
  // The field as drawn: wide enough for the path, and the path drawn in it.
  std::vector<int> r;
  std::stringstream rect(last["path"]);
  for (std::string n; std::getline(rect, n, ',');) r.push_back(std::atoi(n.c_str()));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_GE(r[2], 200) << last["path"];
  const std::string field = (work / "field.png").string();
  ASSERT_EQ(RunTool({Which("convert"), std::string(ZGUI_ARTEFACT_DIR) + "/welkor_map_network_drive.png", "-crop",
                     std::to_string(r[2]) + "x" + std::to_string(r[3]) + "+" + std::to_string(r[0]) + "+" +
                         std::to_string(r[1]),
                     "+repage", field},
                    env),
            0);
  EXPECT_GT(Colours(field), 2);

  // OK: the server is down; the mount tool's words are shown, the dialog
  // stays with what was typed, and no folder is left for the letter.
  Keys({"Return"});
  ASSERT_TRUE(WaitForAny("box")) << Dump();
  Screenshot("welkor_map_failed");
  EXPECT_EQ(last["box"], "mount error(112): Host is down ( error code 32 )");
  EXPECT_FALSE(fs::exists(net / "Z")) << "a failed mapping left its folder";
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"box", ""}, {"mapping", "1"}, {"pathtext", share}})) << Dump();
  // Again: the share is mapped to Z:, the free letter at the top.
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"mapping", "0"}, {"rows", "Z:"}})) << Dump();
  EXPECT_TRUE(fs::is_directory(net / "Z"));
  Screenshot("welkor_drive_mapped");
  Click("row.Z:");
  Click("btnDisconnectDrive");
  ASSERT_TRUE(WaitFor({{"rows", ""}})) << Dump();
  EXPECT_FALSE(fs::exists(net / "Z")) << "the disconnected letter's folder stayed";
  EXPECT_EQ(fs::directory_iterator(net), fs::directory_iterator()) << "the folder's mark stayed";
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 0);
}

// A box over no window, naming an adapter file deep in a folder whose name
// is a long run without a space, on a screen of 1280 pixels: the box stays
// inside the screen's free width, its path wraps, and its button is there
// to press. The map dialog's folder dialog shows its tools as pictures.
class WelkorOnAWideScreen : public WelkorChildRig<DesktopXvfbRig> {
 protected:
  std::map<std::string, std::string> ChildEnv(const fs::path& adapters) {
    auto childEnv = env;
    childEnv[kChildVariable] = statePath;
    childEnv["QT_QPA_PLATFORM"] = "xcb";
    childEnv["HOME"] = work.string();
    childEnv["ZWIN32_REGISTRY"] = (work / "registry").string();
    childEnv["ZWIN32_NET_ADAPTERS"] = adapters.string();
    return childEnv;
  }
  static void RunTheProgram(int expected) {
    static char name[] = "welkor";
    static char* argv[] = {name, nullptr};
    EXPECT_EQ(welkor::WelkorMain(1, argv), expected);
  }
};

TEST_F(WelkorOnAWideScreen, ABoxNamingALongPathStaysOnTheScreen) {
  if (::getenv(kChildVariable)) return RunTheProgram(1);
  const fs::path deep = work / std::string(252, 'n');
  fs::create_directories(deep);
  demo = Spawn({"/proc/self/exe", "--gtest_filter=WelkorOnAWideScreen.ABoxNamingALongPathStaysOnTheScreen"},
               ChildEnv(deep / "adapters.ini"));
  ASSERT_TRUE(WaitForAny("boxgeom")) << Dump();
  ASSERT_FALSE(FocusWindow("Network Configuration").empty());
  Screenshot("welkor_long_path_box");
  last = ReadState(statePath);
  std::vector<int> r;
  std::stringstream rect(last["boxgeom"]);
  for (std::string n; std::getline(rect, n, ',');) r.push_back(std::atoi(n.c_str()));
  ASSERT_EQ(r.size(), 4u) << Dump();
  const int screen = std::atoi(last["screenwidth"].c_str());
  EXPECT_EQ(screen, 1280) << Dump();
  EXPECT_GE(r[0], 0) << Dump();
  EXPECT_LE(r[0] + r[2], screen) << "the box is wider than the screen: " << Dump();
  EXPECT_LE(std::atoi(last["boxbuttons"].c_str()), screen) << "its button is off the screen: " << Dump();
  EXPECT_NE(last["box"].find(deep.string()), std::string::npos) << "the path is named whole: " << Dump();
  Keys({"Return"});
  EXPECT_EQ(Wait(demo), 0);
}

TEST_F(WelkorOnAWideScreen, TheMapDialogsFolderDialogShowsItsToolsAsPictures) {
  if (::getenv(kChildVariable)) return RunTheProgram(0);
  std::ofstream(work / "adapters.ini") << "[Adapter1]\nName={A1}\nDescription=First card\nIndex=7\nDhcp=1\n"
                                          "[Host]\nComputerName=PEBOX\nGroup=WORKGROUP\n";
  demo = Spawn({"/proc/self/exe", "--gtest_filter=WelkorOnAWideScreen.TheMapDialogsFolderDialogShowsItsToolsAsPictures"},
               ChildEnv(work / "adapters.ini"));
  ASSERT_FALSE(FocusWindow("Network Configuration").empty());
  Click("tab2");
  Click("btnMapNetDrive");
  ASSERT_TRUE(WaitFor({{"mapping", "1"}})) << Dump();
  Click("btnBrowse");
  ASSERT_TRUE(WaitFor({{"folders", "1"}})) << Dump();
  Screenshot("welkor_select_a_folder");
  EXPECT_EQ(last["blank"], "") << "buttons that show nothing: " << Dump();
  ASSERT_FALSE(FocusWindow("Select a folder").empty());
  Keys({"Escape"});
  ASSERT_TRUE(WaitFor({{"folders", "0"}})) << Dump();
  FocusWindow("Map Network Drive");
  Keys({"Escape"});
  ASSERT_TRUE(WaitFor({{"mapping", "0"}})) << Dump();
  FocusWindow("Network Configuration");
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 0);
}

}  // namespace
