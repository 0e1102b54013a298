#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QWidget>

#include "platform/win32/ShellRecord.h"
#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/app/AppPalette.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

using holvanetest::App;
using holvanetest::Q;

using holvanetest::AppSettings;

TEST(VandrelApp, FindsSettingsInTheSecondFolderAndRoundTripsGeometry) {
  AppSettings s("<SETTINGS><product><Application><Locale>de</Locale></Application></product></SETTINGS>");
  CVandrelApp* app = App();
  ASSERT_EQ(app->GetSettingsDocument().GetSearchFolders().size(), 2);
  app->LoadSettings(QString(), false);
  ASSERT_TRUE(app->GetRootSettings().IsValid());
  EXPECT_EQ(app->GetSettingsDocument().GetFilePath(), Q(s.File()));
  EXPECT_EQ(app->GetLocale(), "de");
  EXPECT_EQ(app->GetAppSettings().GetName(), "holvane_tests");
  EXPECT_EQ(app->GetProductSettings().GetName(), "product");
  EXPECT_TRUE(SafeCast<CVandrelApp>(QCoreApplication::instance()) == app);
  EXPECT_EQ(SafeCast<QWidget>(app), nullptr);

  QWidget w;
  w.resize(320, 200);
  w.move(40, 30);
  w.show();
  app->WriteWidgetSizePos(&w, "MainWindow");
  ASSERT_TRUE(app->GetSettingsDocument().SaveDocument(true));
  std::string report;
  ASSERT_TRUE(holvanetest::WellFormed(s.File(), &report)) << report;
  EXPECT_EQ(holvanetest::XPath(s.File(), "string(/SETTINGS/holvane_tests/MainWindow/WindowState)"), "normal");
  EXPECT_EQ(holvanetest::XPath(s.File(), "string(/SETTINGS/holvane_tests/MainWindow/WindowSize/width)"), "320");
  EXPECT_EQ(holvanetest::XPath(s.File(), "string(/SETTINGS/holvane_tests/MainWindow/WindowSize/height)"), "200");
  EXPECT_EQ(holvanetest::XPath(s.File(), "string(/SETTINGS/holvane_tests/MainWindow/WindowPos/x)"),
            std::to_string(w.frameGeometry().x()));

  QWidget back;
  EXPECT_TRUE(app->ReadWidgetSizePos(&back, "MainWindow", 10, 10));
  EXPECT_EQ(back.size(), QSize(320, 200));
  EXPECT_EQ(back.pos(), w.frameGeometry().topLeft());

  // Maximized: only the state is written, the last normal size stays.
  w.showMaximized();
  app->WriteWidgetSizePos(&w, "MainWindow");
  ASSERT_TRUE(app->GetSettingsDocument().SaveDocument(true));
  EXPECT_EQ(holvanetest::XPath(s.File(), "string(/SETTINGS/holvane_tests/MainWindow/WindowState)"), "maximized");
  EXPECT_EQ(holvanetest::XPath(s.File(), "string(/SETTINGS/holvane_tests/MainWindow/WindowSize/width)"), "320");
  QWidget again;
  EXPECT_TRUE(app->ReadWidgetSizePos(&again, "MainWindow", 10, 10));
  EXPECT_EQ(again.size(), QSize(320, 200));
  EXPECT_TRUE(again.windowState() & Qt::WindowMaximized);
}

TEST(VandrelApp, UnsavedAndOffScreenWindowsAreCentred) {
  AppSettings s(
      "<SETTINGS><holvane_tests><Lost><WindowSize><width>100</width><height>80</height></WindowSize>"
      "<WindowPos><x>90000</x><y>90000</y></WindowPos></Lost></holvane_tests></SETTINGS>");
  CVandrelApp* app = App();
  app->LoadSettings(QString(), false);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget never;
  never.resize(50, 40);
  EXPECT_FALSE(app->ReadWidgetSizePos(&never, "Never", -1, -1));
  EXPECT_EQ(never.size(), QSize(50, 40));
  EXPECT_EQ(never.frameGeometry().center(), area.center());
  QWidget lost;
  EXPECT_TRUE(app->ReadWidgetSizePos(&lost, "Lost", -1, -1));
  EXPECT_EQ(lost.size(), QSize(100, 80));
  EXPECT_EQ(lost.frameGeometry().center(), area.center());
  EXPECT_FALSE(app->ReadWidgetSizePos(nullptr, "Lost", 1, 1));
}

TEST(VandrelApp, MissingFileAndMissingBlocksKeepDefaults) {
  AppSettings s("");
  CVandrelApp* app = App();
  app->LoadSettings("Absent.xml", false);
  EXPECT_FALSE(app->GetRootSettings().IsValid());
  EXPECT_FALSE(app->GetAppSettings().IsValid());
  QWidget w;
  w.resize(70, 60);
  EXPECT_FALSE(app->ReadWidgetSizePos(&w, "Main", -1, -1));
  app->WriteWidgetSizePos(&w, "Main");  // does nothing
  EXPECT_FALSE(app->GetSettingsDocument().IsModified());
  EXPECT_EQ(app->GetFileNameFilter(), "[^\\\\/:\\*?\"<>\\|]+");

  // With create the file is started, with the program and product blocks.
  app->LoadSettings("Created.xml", true);
  ASSERT_TRUE(app->GetRootSettings().IsValid());
  EXPECT_TRUE(app->GetSettingsDocument().IsModified());
  ASSERT_TRUE(app->GetSettingsDocument().SaveDocument(true));
  const std::string created = app->GetSettingsDocument().GetFilePath().toStdString();
  EXPECT_TRUE(holvanetest::WellFormed(created));
  EXPECT_EQ(holvanetest::XPath(created, "count(/SETTINGS/product)+count(/SETTINGS/holvane_tests)"), "2");
  ::unlink(created.c_str());
}

TEST(VandrelApp, ProductOptionsSetTheInputFilters) {
  AppSettings s(
      "<SETTINGS><product><Application><RestrictFileNames>true</RestrictFileNames>"
      "<RestrictToLatin1>1</RestrictToLatin1></Application></product></SETTINGS>");
  CVandrelApp* app = App();
  app->LoadSettings(QString(), false);
  const QRegularExpression names("^" + app->GetFileNameFilter() + "$");
  const QRegularExpression paths("^" + app->GetPathFilter() + "$");
  ASSERT_TRUE(names.isValid());
  ASSERT_TRUE(paths.isValid()) << paths.errorString().toStdString();
  EXPECT_TRUE(names.match("report-1.txt").hasMatch());
  EXPECT_FALSE(names.match(QStringLiteral("r\u00e9sum\u00e9.txt")).hasMatch());
  EXPECT_FALSE(names.match("a/b").hasMatch());
  EXPECT_TRUE(paths.match("dir\\file-1.txt").hasMatch());
  EXPECT_TRUE(paths.match("dir/sub/a~b").hasMatch());
  EXPECT_FALSE(paths.match("dir/*").hasMatch());
  EXPECT_EQ(app->GetStringFilter(), "[\\d\\Wa-zA-Z_]+");
  EXPECT_EQ(app->property("PathFilter").toString(), app->GetPathFilter());
}

TEST(VandrelApp, KeysAndButtonsHoldProductFlagsWhileDown) {
  CVandrelApp* app = App();
  QWidget w;
  w.show();
  app->RemoveProductFlags(~0ull);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &press);
  EXPECT_EQ(app->GetProductFlags() & CVandrelApp::kKeyDown, CVandrelApp::kKeyDown);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &release);
  EXPECT_EQ(app->GetProductFlags() & CVandrelApp::kKeyDown, 0u);
  QMouseEvent down(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &down);
  EXPECT_EQ(app->GetProductFlags(), CVandrelApp::kMouseDown);
  QMouseEvent up(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::NoButton,
                 Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &up);
  EXPECT_EQ(app->GetProductFlags(), 0u);
  EXPECT_EQ(app->AddProductFlags(0x100000000ull | 4), 0x100000004ull);
  EXPECT_EQ(app->RemoveProductFlags(4), 0x100000000ull);
}

TEST(VandrelApp, F12EjectsDiscsOnlyWhereTheProductOffersEjecting) {
  CVandrelApp* app = App();
  testrig::TempDir d;
  testrig::WriteFile(d.File("disc.iso"), "x");
  testrig::WriteFile(d.File("drives"), "C: fixed /\nD: cdrom " + d.File("disc.iso") + "\n");
  ::setenv("ZWIN32_DRIVES", d.File("drives").c_str(), 1);
  QWidget w;
  w.show();
  auto pressF12 = [&] {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_F12, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_F12, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &release);
  };
  ClearRecordedShellCalls();
  app->RemoveProductFlags(CVandrelApp::kEjectButton);
  pressF12();
  EXPECT_TRUE(RecordedShellCalls().empty());
  // AddEjectCDButton with a CD drive present turns the eject button on.
  AppSettings s("<SETTINGS><product><Application><AddEjectCDButton>true</AddEjectCDButton></Application></product></SETTINGS>");
  app->LoadSettings(QString(), false);
  EXPECT_TRUE(app->GetProductFlags() & CVandrelApp::kEjectButton);
  pressF12();
  EXPECT_EQ(RecordedShellCalls(), std::vector<std::string>{"eject D:"});
  ::unsetenv("ZWIN32_DRIVES");
}

TEST(VandrelApp, HiddenWidgetsComeBackOnceAndDeletedOnesAreSkipped) {
  CVandrelApp* app = App();
  auto* a = new QWidget;
  auto* b = new QWidget;
  QWidget hiddenBefore;
  a->show();
  b->show();
  app->HideApplicationWidgets();
  EXPECT_TRUE(app->ApplicationWidgetsAreHidden());
  EXPECT_FALSE(a->isVisible());
  auto* c = new QWidget;
  c->show();
  app->HideApplicationWidgets();  // already hidden: nothing more
  EXPECT_TRUE(c->isVisible());
  delete b;
  app->RestoreApplicationWidgets();
  EXPECT_FALSE(app->ApplicationWidgetsAreHidden());
  EXPECT_TRUE(a->isVisible());
  EXPECT_FALSE(hiddenBefore.isVisible());
  delete a;
  delete c;
}

TEST(VandrelApp, WaitCursorAndSplitterSizes) {
  CVandrelApp* app = App();
  {
    CWaitCursor wait{QCursor(Qt::WaitCursor)};
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    {
      CWaitCursor lifted(true);
      EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  }
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  { CWaitCursor nothing(true); }
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  testrig::TempDir d;
  CXMLSettingsDocument doc;
  CXMLSettingsBlock root = doc.CreateDocument("SETTINGS", Q(d.File("s.xml")));
  QSplitter splitter;
  splitter.addWidget(new QWidget);
  splitter.addWidget(new QWidget);
  splitter.resize(400, 100);
  splitter.setSizes({120, 280});
  splitter.show();
  const QList<int> saved = splitter.sizes();
  ASSERT_TRUE(SaveSplitterSizes(root, "Splitters/SplitterV", &splitter));
  ASSERT_TRUE(doc.SaveDocument(true));
  EXPECT_EQ(holvanetest::XPath(d.File("s.xml"), "string(/SETTINGS/Splitters/SplitterV)"),
            "[" + std::to_string(saved[0]) + "," + std::to_string(saved[1]) + "]");
  splitter.setSizes({300, 100});
  RestoreSplitterSizes(root, "Splitters/SplitterV", &splitter);
  EXPECT_EQ(splitter.sizes(), saved);
  // Texts that are no sizes for this splitter change nothing.
  for (const char* bad : {"[1,2,3]", "junk", "[-5,4]", ""}) {
    root.GetFirstChildBlock("Splitters/SplitterV").PutCData(".", bad);
    RestoreSplitterSizes(root, "Splitters/SplitterV", &splitter);
    EXPECT_EQ(splitter.sizes(), saved) << bad;
  }
  RestoreSplitterSizes(root, "Splitters/Absent", &splitter);
  EXPECT_EQ(splitter.sizes(), saved);
  (void)app;
}

TEST(VandrelApp, SettingsColoursReachThePaletteAndExtendedDefaultsKeepThem) {
  AppSettings s(
      "<SETTINGS><product><Application/></product><holvane_tests><AppColors>"
      "<ActiveColors><Highlight>10 20 30</Highlight><CTB_BACKGROUND>1 2 3</CTB_BACKGROUND>"
      "<QWH_STATE_ERROR>4 5 6</QWH_STATE_ERROR><Bogus>7 8 9</Bogus></ActiveColors>"
      "<InactiveColors><Base>40 50 60</Base><CTB_ITEM_BORDER>not a colour</CTB_ITEM_BORDER></InactiveColors>"
      "<DisabledColors><Text>70 80 90</Text></DisabledColors>"
      "</AppColors></holvane_tests></SETTINGS>");
  CVandrelApp* app = App();
  const QPalette before = QApplication::palette();
  app->LoadSettings(QString(), false);
  CAppPalette palette = CVandrelApp::GetPalette();
  EXPECT_EQ(QApplication::palette().color(QPalette::Active, QPalette::Highlight), QColor(10, 20, 30));
  EXPECT_EQ(QApplication::palette().color(QPalette::Inactive, QPalette::Base), QColor(40, 50, 60));
  EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Text), QColor(70, 80, 90));
  EXPECT_EQ(palette.GetColor(kGroupActive, 12), QColor(10, 20, 30));
  // The standard colours changed the palette, so defaults are computed again:
  // a settings colour of a derived role stays, the fixed state colours return.
  EXPECT_EQ(palette.GetColor(kCtbBackground), QColor(1, 2, 3));
  EXPECT_EQ(palette.GetColor(kQwhStateError), QColor(254, 132, 118));
  // An unreadable colour leaves the default, which follows the active Base.
  EXPECT_EQ(palette.GetColor(kGroupInactive, kCtbItemBorder), QApplication::palette().color(QPalette::Active, QPalette::Base));
  QApplication::setPalette(before);
  EXPECT_EQ(palette.GetColor(kCtbBackground), QColor(1, 2, 3));
}

}  // namespace
