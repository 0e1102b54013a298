// The I/O fault question's answers and size.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "qt_ui/lib/wizardlib/IOErrorMessageBox.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"

namespace {

int Answer(std::function<void(CIOErrorMessageBox*)> act) {
  CIOErrorMessageBox box(nullptr, nullptr, true);
  box.setWindowTitle("Wipe");
  box.SetMessageText("Hard disk 1: I/O fault at sector 2048.");
  // A mnemonic only reaches an active window, and a loaded machine can show
  // the box before it activates it: the answer waits for both. It is given
  // once, since Esc's animated click starts again at every press.
  wiztest::Until(
      [&box, act] {
        if (!box.isVisible() || !box.isActiveWindow()) return false;
        act(&box);
        return true;
      },
      &box);
  return box.exec();
}

TEST(IOErrorMessageBox, AnswersByButtonKeyAndWindow) {
  wiztest::App();
  EXPECT_EQ(Answer([](CIOErrorMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }), 0);
  EXPECT_EQ(Answer([](CIOErrorMessageBox* b) { b->close(); }), 0);
  EXPECT_EQ(Answer([](CIOErrorMessageBox* b) { QTest::keyClick(b, Qt::Key_L, Qt::AltModifier); }), 3);
  EXPECT_EQ(Answer([](CIOErrorMessageBox* b) { b->btnRetry->click(); }), 1);
  EXPECT_EQ(Answer([](CIOErrorMessageBox* b) { b->btnIgnore->click(); }), 2);
  CIOErrorMessageBox box;
  EXPECT_EQ(box.objectName(), "CIOErrorMessageBox");
  EXPECT_EQ(box.btnIgnoreAll->text(), "Ignore A&ll");
}

TEST(IOErrorMessageBox, LongTextWrapsAt340PixelsAndGrowsTheBox) {
  wiztest::App();
  CIOErrorMessageBox shortBox;
  shortBox.SetMessageText("I/O fault!");
  EXPECT_EQ(shortBox.width(), 384);
  EXPECT_EQ(shortBox.height(), 109);
  CIOErrorMessageBox longBox;
  QString text;
  for (int i = 0; i < 40; ++i) text += "The disk did not answer the read. ";
  longBox.SetMessageText(text);
  EXPECT_LE(longBox.MessageText->minimumWidth(), 340);
  EXPECT_GT(longBox.MessageText->minimumWidth(), 300);
  EXPECT_GT(longBox.height(), 109 + 40);
  EXPECT_EQ(longBox.MessageText->text(), text);
}

}  // namespace
