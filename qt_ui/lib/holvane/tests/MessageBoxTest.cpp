// Message boxes and error boxes answered by scripted keys and clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

void OnNextBox(std::function<void(VandrelMessageBox*)> action) { holvanetest::OnNextModal(std::move(action)); }

// Keys as the user presses them: to the focused widget inside the box.
void Press(VandrelMessageBox* box, Qt::Key key) {
  QWidget* target = box->focusWidget() ? box->focusWidget() : box;
  QTest::keyClick(target, key);
}

int Box(unsigned b1, unsigned b2, unsigned b3, unsigned flags = 0, bool* showAgain = nullptr) {
  return VandrelMsgBox(nullptr, "Title", "Text", QString(), QString(), flags, b1, b2, b3, QString(), showAgain);
}

TEST(MessageBox, ScriptedKeysGiveTheIdsOfTheButtons) {
  holvanetest::App();
  OnNextBox([](VandrelMessageBox* box) { Press(box, Qt::Key_Escape); });
  EXPECT_EQ(Box(0x103, 0x204, 0), 4);
  OnNextBox([](VandrelMessageBox* box) { Press(box, Qt::Key_Return); });
  EXPECT_EQ(Box(0x103, 0x204, 0), 3);
  // 772 and 780: one button that is default and escape at once.
  OnNextBox([](VandrelMessageBox* box) {
    EXPECT_EQ(box->Button(0)->text(), "&Close");
    EXPECT_FALSE(box->Button(1)->isVisible());
    Press(box, Qt::Key_Escape);
  });
  EXPECT_EQ(Box(780, 0, 0), 12);
  // Without an escape button neither Esc nor the close box ends the box.
  OnNextBox([](VandrelMessageBox* box) {
    Press(box, Qt::Key_Escape);
    box->close();
    QTimer::singleShot(20, box, [box] {
      ASSERT_TRUE(box->isVisible());
      box->Button(2)->click();
    });
  });
  EXPECT_EQ(Box(1, 2, 16), 16);
}

TEST(MessageBox, ShowAgainIsTrueUnlessOfferedAndTicked) {
  holvanetest::App();
  bool again = false;
  OnNextBox([](VandrelMessageBox* box) {
    EXPECT_FALSE(box->findChild<QCheckBox*>("m_lpDontShowAgain")->isVisible());
    Press(box, Qt::Key_Return);
  });
  EXPECT_EQ(Box(0x101, 0, 0, 0, &again), 1);
  EXPECT_TRUE(again);
  OnNextBox([](VandrelMessageBox* box) {
    auto* check = box->findChild<QCheckBox*>("m_lpDontShowAgain");
    ASSERT_TRUE(check->isVisible());
    check->setChecked(true);
    Press(box, Qt::Key_Return);
  });
  EXPECT_EQ(Box(0x101, 0, 0, kMsgShowAgainBox, &again), 1);
  EXPECT_FALSE(again);
}

TEST(MessageBox, CaptionButtonsReturnPositions) {
  holvanetest::App();
  OnNextBox([](VandrelMessageBox* box) {
    EXPECT_TRUE(box->Button(0)->isVisible());
    EXPECT_FALSE(box->Button(1)->isVisible());
    EXPECT_EQ(box->Button(2)->text(), "Later");
    box->Button(2)->click();
  });
  EXPECT_EQ(MsgBoxWithButtonTexts(nullptr, "T", "X", "", "", 0, "Now", "", "Later", 0, 2, "", nullptr), 2);
  OnNextBox([](VandrelMessageBox* box) { Press(box, Qt::Key_Escape); });
  EXPECT_EQ(MsgBoxWithButtonTexts(nullptr, "T", "X", "", "", 0, "Now", "Never", "Later", 0, 1, "", nullptr), 1);
  // No first caption: one "OK" button, position 0.
  OnNextBox([](VandrelMessageBox* box) {
    EXPECT_EQ(box->Button(0)->text(), "OK");
    EXPECT_FALSE(box->Button(1)->isVisible());
    EXPECT_FALSE(box->Button(2)->isVisible());
    box->Button(0)->click();
  });
  EXPECT_EQ(MsgBoxWithButtonTexts(nullptr, "T", "X", "", "", 0, "", "Ignored", "Ignored", 0, 0, "", nullptr), 0);
}

TEST(MessageBox, ErrorBoxShowsSourceAndCodeAndZeroShowsNothing) {
  holvanetest::App();
  EXPECT_EQ(IssueError(nullptr, 0, nullptr, nullptr), 0u);
  QString title, details;
  bool moreOptions = false;
  OnNextBox([&](VandrelMessageBox* box) {
    title = box->TitleText();
    details = box->findChild<CAppTextBrowser*>("m_lpMoreOptionsView")->toHtml();
    moreOptions = box->findChild<QToolButton*>("m_lpMoreOpt")->isVisible();
    EXPECT_EQ(box->ContentsIconName(), "error_large.png");
    Press(box, Qt::Key_Escape);
  });
  EXPECT_EQ(IssueError(nullptr, 0x2000007, nullptr, nullptr), 0x2000007u);
  EXPECT_TRUE(title.contains("Operation failed"));
  EXPECT_TRUE(moreOptions);
  EXPECT_TRUE(details.contains("0x2000007")) << details.toStdString();
  // A source text in angle brackets is shown, not taken for markup.
  OnNextBox([&](VandrelMessageBox* box) {
    details = box->findChild<CAppTextBrowser*>("m_lpMoreOptionsView")->toPlainText();
    Press(box, Qt::Key_Return);
  });
  IssueError(nullptr, 0x7777000F, nullptr, nullptr);
  EXPECT_TRUE(details.contains("<Unknown source>")) << details.toStdString();
}

TEST(MessageBox, IconNamesFollowTheFlagWord) {
  holvanetest::App();
  const struct {
    unsigned flags;
    const char* custom;
    const char* name;
  } cases[] = {{0, "", ""},
               {1, "", "warning_large.png"},
               {2 | kMsgSmallIcon, "", "info_small"},
               {3, "", "error_large.png"},
               {4 | kMsgSmallIcon, "", "question_small"},
               {6, "disk_big", "disk_big"},
               {6 | kMsgSmallIcon, "disk_big", "disk_big"},
               {7, "x", ""}};
  for (const auto& c : cases) EXPECT_EQ(GetMsgBoxIconName(c.flags, c.custom), QByteArray(c.name)) << c.flags;
}

TEST(MessageBox, ADelayedButtonCountsDownBeforeItCanBePressed) {
  holvanetest::App();
  VandrelMessageBox box;
  box.SetButton(0, 14 | kMsgBtnDelayed);
  box.SetButton(1, 2 | kMsgBtnEscape);
  QStringList seen;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const QString t = box.Button(0)->text() + (box.Button(0)->isEnabled() ? "+" : "-");
    if (seen.isEmpty() || seen.last() != t) seen << t;
    if (box.Button(0)->isEnabled()) box.Button(0)->click();
  });
  watch.start(50);
  EXPECT_EQ(box.RunBox(), 14);
  EXPECT_EQ(seen, (QStringList{"&Delete (3)-", "&Delete (2)-", "&Delete (1)-", "&Delete+"}));
}

TEST(MessageBox, AWaitCursorStepsAsideWhileTheBoxShows) {
  holvanetest::App();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  {
    VandrelMessageBox box;
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  QApplication::restoreOverrideCursor();
}

}  // namespace

namespace {

// A box is as high as its wrapped text: every line of a long message shows.
TEST(MessageBox, ABoxFitsItsText) {
  holvanetest::App();
  const QString text = QStringLiteral(
      "The file \"/tmp/store/scripts/nightly backup of the accounting machines.qtv\" needs to be copied to the "
      "storage folder before the task can use it. Copy it now? The copy replaces a file of the same name.");
  struct Seen {
    QSize box, label;
    int labelNeeds = 0;
  } seen;
  OnNextBox([&seen](VandrelMessageBox* box) {
    auto* label = box->findChild<QLabel*>("m_lpContentsText");
    ASSERT_NE(label, nullptr);
    seen.box = box->size();
    seen.label = label->size();
    seen.labelNeeds = label->heightForWidth(label->width());
    box->Button(0)->click();
  });
  VandrelMsgBox(nullptr, "Would you like to copy the file ?", text, QString(), QString(), 0, 0x103, 0x204, 0, QString(),
                nullptr);
  EXPECT_GE(seen.box.width(), 380);
  EXPECT_GT(seen.box.height(), 102);
  EXPECT_GE(seen.label.height(), seen.labelNeeds) << "the text is cut";
  EXPECT_GT(seen.labelNeeds, 2 * QFontMetrics(QApplication::font()).height());
}

}  // namespace
