// The assistant balloon: one at a time, where it points, what closes it,
// and the "don't show again" choice kept in the settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

CAssistant* Shown() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "assistant_window" && w->isVisible()) return static_cast<CAssistant*>(w);
  return nullptr;
}

// Closes what is shown and lets the queue move on.
void CloseShown() {
  if (CAssistant* a = Shown()) a->CloseAssistant();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

TEST(Assistant, OneBalloonAtATime) {
  holvanetest::App();
  CAssistantQueue* queue = CAssistantQueue::Instance();
  ShowAssistantTextFor(nullptr, nullptr, QString(), QString(), QString(), 2, 0, 0);
  EXPECT_FALSE(queue->IsShowing());
  EXPECT_EQ(queue->Waiting(), 0);

  ShowAssistantTextFor(nullptr, nullptr, "First", "one", QString(), 2, 0, 0);
  ShowAssistantTextFor(nullptr, nullptr, "Second", "two", QString(), 2, 0, 0);
  ASSERT_NE(Shown(), nullptr);
  EXPECT_EQ(Shown()->TaskLabel()->Caption(), "First");
  EXPECT_EQ(queue->Waiting(), 1);
  CloseShown();
  ASSERT_NE(Shown(), nullptr);
  EXPECT_EQ(Shown()->TaskLabel()->Caption(), "Second");
  CloseShown();
  EXPECT_EQ(Shown(), nullptr);
  EXPECT_FALSE(queue->IsShowing());

  EXPECT_EQ(CAssistant::TimeOutOf(0x18), 5000u);
  EXPECT_EQ(CAssistant::TimeOutOf(0x60), 30000u);
  EXPECT_EQ(CAssistant::TimeOutOf(0x03), 0u);
}

TEST(Assistant, PlacedBelowOrAboveItsTargetAndKeptOnTheScreen) {
  holvanetest::App();
  const QRect area = QGuiApplication::primaryScreen()->geometry();
  QWidget target;
  target.setWindowFlag(Qt::FramelessWindowHint);
  target.setGeometry(200, area.bottom() - 30 - 19, 150, 20);  // bottom 30 above the screen's
  target.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&target));
  ShowAssistantTextFor(&target, nullptr, "Below", "text", QString(), 1, 0, 0);
  CAssistant* a = Shown();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->PlacedAt().y() + a->height(), area.bottom());
  CloseShown();

  target.move(200, 300);
  QApplication::processEvents();
  ShowAssistantTextFor(&target, nullptr, "Above", "text", QString(), 1, 0, 0x12);
  a = Shown();
  ASSERT_NE(a, nullptr);
  const QPoint top = target.mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(a->PlacedAt().y() + a->height(), top.y() - 5);
  EXPECT_EQ(a->PlacedAt().x() + a->width(), top.x() + target.width());
  CloseShown();
}

TEST(Assistant, ClosesOnKeysAndClicksElsewhereButNotOnItsOwnControls) {
  holvanetest::App();
  QLineEdit edit;
  edit.setText("select me");
  edit.show();
  ShowAssistantTextFor(&edit, nullptr, "Hint", "text", QString(), 2, 0, 0);
  CAssistant* a = Shown();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(edit.selectedText(), "select me");  // non-modal: selected once shown
  QTest::mousePress(a->CheckBox(), Qt::LeftButton);
  EXPECT_TRUE(a->isVisible());
  QTest::keyClick(&edit, Qt::Key_A);
  EXPECT_FALSE(a->isVisible());
  CloseShown();

  ShowAssistantTextFor(nullptr, nullptr, "Hint", "text", QString(), 2, 0, 0);
  a = Shown();
  ASSERT_NE(a, nullptr);
  a->CloseButton()->click();
  EXPECT_FALSE(a->isVisible());
  CloseShown();
}

TEST(Assistant, AModalBalloonReturnsWhenItCloses) {
  holvanetest::App();
  QLineEdit edit;
  edit.setText("typed");
  edit.show();
  bool shownDuring = false;
  QTimer::singleShot(50, [&shownDuring] {
    shownDuring = Shown() != nullptr;
    if (CAssistant* a = Shown()) a->CloseAssistant();
  });
  ShowAssistantTextFor(&edit, nullptr, "Modal", "text", QString(), 2, 0x04, 0);
  EXPECT_TRUE(shownDuring);
  EXPECT_EQ(Shown(), nullptr);
  EXPECT_FALSE(CAssistantQueue::Instance()->IsShowing());
  EXPECT_EQ(edit.selectedText(), "typed");  // selected once it closed
}

TEST(Assistant, ALinkReachesItsReceiverAfterTheBalloonHides) {
  holvanetest::App();
  ShowAssistantTextFor(nullptr, nullptr, "Hint", "see <a href=\"more\">more</a>", QString(), 2, 0, 0);
  CAssistant* a = Shown();
  ASSERT_NE(a, nullptr);
  QString link;
  bool visibleThen = true;
  QObject::connect(a, &CAssistant::linkClicked, [&](const QString& href) {
    link = href;
    visibleThen = a->isVisible();
  });
  emit a->TaskLabel()->SubCaptionBrowser()->anchorClicked(QUrl("more"));
  EXPECT_TRUE(a->isVisible());  // a link alone does not close it
  EXPECT_TRUE(link.isEmpty());
  a->CloseAssistant();
  EXPECT_EQ(link, "more");
  EXPECT_FALSE(visibleThen);
  CloseShown();
}

TEST(Assistant, DontShowAgainIsRememberedUnderTheKey) {
  auto* app = holvanetest::App();
  testrig::TempDir dir;
  testrig::WriteFile(dir.File("Settings.xml"), "<SETTINGS><product/><holvane_tests/></SETTINGS>");
  app->GetSettingsDocument().AddSearchFolder(holvanetest::Q(dir.path() + "/"), true);
  app->LoadSettings(QString(), false);
  CXMLSettingsBlock settings = app->GetAppSettings();
  ASSERT_TRUE(settings.IsValid());
  ShowAssistantTextFor(nullptr, nullptr, "Hint", "text", "backup_hint", 2, 0x01, 0);
  CAssistant* a = Shown();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->CheckBoxShown());
  a->CheckBox()->setChecked(true);
  CloseShown();
  EXPECT_TRUE(settings.GetFirstChildBlock("Assistant/backup_hint").GetBool(".", false));
  // Now the balloon stays away and the queue is free for the next one.
  ShowAssistantTextFor(nullptr, nullptr, "Hint", "text", "backup_hint", 2, 0x01, 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(Shown(), nullptr);
  ShowAssistantTextFor(nullptr, nullptr, "Next", "text", QString(), 2, 0, 0);
  ASSERT_NE(Shown(), nullptr);
  EXPECT_FALSE(Shown()->CheckBoxShown());
  CloseShown();
  // A key that is no element name is never used as a settings path.
  ShowAssistantTextFor(nullptr, nullptr, "Hint", "text", "../x", 2, 0x01, 0);
  ASSERT_NE(Shown(), nullptr);
  EXPECT_FALSE(Shown()->CheckBoxShown());
  CloseShown();
}

}  // namespace
