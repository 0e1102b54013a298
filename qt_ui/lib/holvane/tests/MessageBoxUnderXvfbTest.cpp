// The error box as a person meets it on a real X server: a child process of
// this test program shows the console's "cannot lock" error through the
// library's error call; the test photographs it, reads its icon off the
// screen, opens "More options" with the mouse and compares the pictures:
// the box grows by the details, the title and message above stay as they
// were, and the details need no scroll bar.
#include <gtest/gtest.h>
#include <stdlib.h>

#define ZGUI_ARTEFACT_DIR HOLVANE_LIB_DIR "/../../../artefacts/holvane"
#include "gui/tests/XvfbRig.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

namespace {

const char kChildVariable[] = "HOLVANE_BOX_STATE";

void Append(const QString& state, const QString& lines) {
  QFile out(state);
  if (out.open(QIODevice::Append)) out.write(lines.toUtf8());
}

QString Rect(const QWidget* w) {
  const QPoint at = w->mapToGlobal(QPoint(0, 0));
  return QStringLiteral("%1,%2,%3,%4").arg(at.x()).arg(at.y()).arg(w->width()).arg(w->height());
}

// The child: the box, and what the test needs to find on the screen: the
// places of its texts, its icon and its "More options" link, and, once
// that link opened the details, whether they scroll.
void ShowCannotLockBox(const QString& state) {
  static int argc = 1;
  static char name[] = "holvane_tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto* app = new CVandrelApp(argc, argv);
  SetAppFolderForTest(QDir::cleanPath(HOLVANE_LANG_DIR "/../..") + "/");
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* box = qobject_cast<VandrelMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || !QTest::qWaitForWindowExposed(box)) return;
    watch.stop();
    auto* more = box->findChild<QToolButton*>("m_lpMoreOpt");
    auto* view = box->findChild<CAppTextBrowser*>("m_lpMoreOptionsView");
    QObject::connect(more, &QToolButton::toggled, box, [box, view, &state](bool on) {
      // Reported once the box has been laid out anew.
      QTimer::singleShot(0, box, [box, view, on, &state] {
        // A scroll bar, or a text taller than the view: either way the
        // details do not show whole.
        const bool scrolls = view->verticalScrollBar()->isVisible() ||
                             view->document()->size().height() > view->viewport()->height();
        Append(state, QStringLiteral("scrolls=%1\nexpanded=%2\n").arg(scrolls ? 1 : 0).arg(on ? 1 : 0));
        (void)box;
      });
    });
    const QPoint link = more->mapToGlobal(more->rect().center());
    Append(state, QStringLiteral("title=%1\ntexts=%2\nicon=%3\nlink=%4,%5\nshown=box\n")
                      .arg(box->windowTitle(), Rect(box->findChild<QWidget*>("m_lpContentsArea")),
                           Rect(box->findChild<QLabel*>("m_lpContentsIcon")))
                      .arg(link.x())
                      .arg(link.y()));
  });
  watch.start(20);
  // The console's text for a client whose task file stays locked.
  const ErrorTextMap descriptions = {
      {0xE0050606, "Cannot lock the task file of client \"ACCOUNTING-PC-07\" (probably the client hangs)"}};
  const ErrorTextMap sources = {{0xE005, "Kadrem storage of the management console"}};
  IssueError(nullptr, 0xE0050606, &descriptions, &sources);
  Append(state, QStringLiteral("closed=1\n"));
  (void)app;
}

class MessageBoxUnderXvfb : public XvfbRig {
 protected:
  void SetUp() override {
    if (!::getenv(kChildVariable)) XvfbRig::SetUp();
  }
  void TearDown() override {
    if (!::getenv(kChildVariable)) XvfbRig::TearDown();
  }
  // The numbers of a "x,y,w,h" or "x,y" state value.
  std::vector<int> Numbers(const std::string& key) {
    std::vector<int> out;
    std::stringstream in(last[key]);
    for (std::string n; std::getline(in, n, ',');) out.push_back(std::atoi(n.c_str()));
    return out;
  }
  // Everything a tool prints on the test's display.
  std::string OutputOf(const std::vector<std::string>& args) {
    FirstWordOf(args);
    return ReadAll((work / "tool-output").string());
  }
  // The window's height as the X server has it.
  int WindowHeight(const std::string& wid) {
    const std::string shell = OutputOf({Which("xdotool"), "getwindowgeometry", "--shell", wid});
    const auto at = shell.find("HEIGHT=");
    return at == std::string::npos ? -1 : std::atoi(shell.c_str() + at + 7);
  }
  // A rectangle of a screenshot as a picture of its own.
  std::string Crop(const std::string& shot, const std::vector<int>& r, const std::string& name) {
    const std::string png = std::string(ZGUI_ARTEFACT_DIR) + "/" + shot + ".png", out = (work / (name + ".png")).string();
    EXPECT_EQ(RunTool({Which("convert"), png, "-crop",
                       std::to_string(r[2]) + "x" + std::to_string(r[3]) + "+" + std::to_string(r[0]) + "+" +
                           std::to_string(r[1]),
                       "+repage", out},
                      env),
              0);
    return out;
  }
  // The picture's pixels, hashed.
  std::string PixelHash(const std::string& png) { return FirstWordOf({Which("identify"), "-format", "%#", png}); }
};

TEST_F(MessageBoxUnderXvfb, MoreOptionsGrowsTheBoxUnderItsWholeTextsAndItsIconShows) {
  if (const char* state = ::getenv(kChildVariable)) {
    ShowCannotLockBox(QString::fromLocal8Bit(state));
    return;
  }
  auto childEnv = env;
  childEnv[kChildVariable] = statePath;
  demo = Spawn({"/proc/self/exe", "--gtest_filter=MessageBoxUnderXvfb.*"}, childEnv);
  ASSERT_TRUE(WaitFor({{"shown", "box"}})) << Dump();
  const std::string wid = FocusWindow(last["title"].c_str());
  ASSERT_FALSE(wid.empty());
  const std::vector<int> texts = Numbers("texts"), icon = Numbers("icon"), link = Numbers("link");
  ASSERT_EQ(texts.size(), 4u);
  ASSERT_EQ(icon.size(), 4u);
  ASSERT_EQ(link.size(), 2u);
  Screenshot("error_box");
  const int before = WindowHeight(wid);
  // The error kind's icon is drawn where the box put it: more than the
  // background's colour and an edge.
  EXPECT_GT(Colours(Crop("error_box", icon, "icon")), 2) << last["icon"];
  const std::string textsBefore = PixelHash(Crop("error_box", texts, "texts_before"));

  ASSERT_EQ(RunTool({Which("xdotool"), "mousemove", std::to_string(link[0]), std::to_string(link[1]), "click", "1"},
                    env),
            0);
  ASSERT_TRUE(WaitFor({{"expanded", "1"}})) << Dump();
  Screenshot("error_box_more_options");
  EXPECT_GT(WindowHeight(wid), before) << "the box did not grow by its details";
  EXPECT_EQ(last["scrolls"], "0") << "the details scroll";
  EXPECT_EQ(PixelHash(Crop("error_box_more_options", texts, "texts_after")), textsBefore)
      << "the title and message changed when the details opened";

  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"closed", "1"}})) << Dump();
  EXPECT_EQ(Wait(demo), 0);
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
